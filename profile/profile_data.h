// The profiles' contents before encoding: what the samplers hold, turned into pprof data. Write
// time only; allocates.
#pragma once

#include <cstdint>

#include "profile/pprof/pprof.h"
#include "profile/sample/cpu_collector.h"

namespace profile {

// One sample per stack with values [n, n * periodNanos]. Each stack is the interrupted PC followed
// by return addresses; the callers are written as return address - 1 so that pprof shows the line
// of the call. Samples are ordered by stack, so equal inputs give equal output.
ProfileData CpuProfileData(const StackCounts& counts, int64_t periodNanos, int64_t timeNanos,
                           int64_t durationNanos);

// The heap snapshot: one sample per sampled stack and object size (numeric label "bytes"), with
// estimated alloc_objects, alloc_space, inuse_objects, inuse_space; stack addresses are return
// address - 1. drop_frames names the allocation machinery (operator new, the arena, containers),
// so that readers show the code that allocated as the leaf.
ProfileData BuildHeapProfile();

// Maps the executable's frame table and hands its frame-record ranges to the fast stack walks;
// before any sampling starts.
void PrepareFrameTable();

}  // namespace profile
