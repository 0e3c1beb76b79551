// CPU sampler: the SIGPROF handler, and the profiling timer's start and stop (cpu_timer.h). The
// handler unwinds the interrupted stack (unwind/) and pushes it into a StackCollector, counted
// once for every period of CPU time the signal stands for (the timer counts them); nothing else.
// Knows nothing of files, symbols or pprof.
//
// Must not, inside the handler: allocate, take a lock, or call anything above this room.
// Signal safety: the handler is the only code here that runs in a signal handler; none of the
// functions below may be called from one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profile/sample/cpu_collector.h"

namespace profile {

// The collector's slots; about half of them take distinct stacks (its regions but the last fill to
// half), some 32,800. Untouched slots cost address space only.
inline constexpr size_t kCpuSamplerSlots = size_t{1} << 16;

// What sampling gathered from a start to its stop, in periods of CPU time.
struct CpuSamples {
  StackCounts stacks;
  uint64_t dropped = 0;  // periods whose stack was new to a collector with no slot left for it
};

// Installs the handler and starts the timer (cpu_timer.h) for a sample every `periodNanos` of CPU
// time, into a collector of `slots` (another number than the last start's makes a new one);
// LastCpuTimer() then says which clock runs and at what period. False, with nothing left
// installed, when sampling is already on or the handler or the timer cannot be set.
bool StartCpuSampling(int64_t periodNanos, size_t slots = kCpuSamplerSlots);

// Stops the timer, waits until no handler is running, restores the previous SIGPROF action and
// moves what was sampled into `samples` (null: discards it).
void StopCpuSampling(CpuSamples* samples);

}  // namespace profile
