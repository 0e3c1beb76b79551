// The CPU profile's contents: the sampler's stack counts turned into pprof data at the stop. Write
// time only; allocates.
#pragma once

#include <cstdint>

#include "profile/pprof/pprof.h"
#include "profile/sample/cpu_collector.h"

namespace profile {

// The frame of the samples whose stacks the collector had no room for.
inline constexpr char kDroppedSamplesFrame[] = "(samples dropped: the stack collector was full)";

// The label that says where a sample's period went: "user" or "kernel", where the clock tells.
inline constexpr char kModeLabelKey[] = "mode";

// One sample per stack and tag with values [n, n * periodNanos], labelled with the tag's phase
// (kPhaseLabelKey) and mode (kModeLabelKey) where it has them. Each stack is the interrupted PC followed
// by return addresses; the callers are written as return address - 1 so that pprof shows the line
// of the call. Samples are ordered by stack, so equal inputs give equal output. `dropped` samples,
// if any, follow as one under kDroppedSamplesFrame, and a comment says how many and how much CPU
// time they stand for.
ProfileData CpuProfileData(const StackCounts& counts, int64_t periodNanos, int64_t timeNanos, int64_t durationNanos,
                           int64_t dropped = 0);

}  // namespace profile
