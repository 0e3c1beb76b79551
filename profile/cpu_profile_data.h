// Turns merged CPU samples into the data of a pprof CPU profile (samples/count, cpu/nanoseconds).
// Not for signal handlers: allocates.
#pragma once

#include <cstdint>

#include "profile/cpu_collector.h"
#include "profile/pprof.h"

namespace profile {

// CPU time one sample stands for: the profiling timer's interval (100 Hz).
inline constexpr int64_t kCpuPeriodNanos = 10'000'000;

// One sample per stack with values [n, n * kCpuPeriodNanos]. Each stack is the interrupted PC
// followed by return addresses; the callers are written as return address - 1 so that pprof
// shows the line of the call. Samples are ordered by stack, so equal inputs give equal output.
ProfileData CpuProfileData(const StackCounts& counts, int64_t timeNanos, int64_t durationNanos);

}  // namespace profile
