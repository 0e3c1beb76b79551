// CPU sampler: the SIGPROF handler, and the profiling timer's start and stop (cpu_timer.h). The
// handler re-arms the timer, unwinds the interrupted stack (unwind/) and pushes it into a
// StackCollector, once for every period of CPU time the signal stands for; nothing else. Knows
// nothing of files, symbols or pprof.
//
// Must not, inside the handler: allocate, take a lock, or call anything above this room.
// Signal safety: the handler is the only code here that runs in a signal handler; none of the
// functions below may be called from one.
#pragma once

#include <cstdint>

#include "profile/sample/cpu_collector.h"

namespace profile {

// The default CPU time one sample stands for (100 Hz).
inline constexpr int64_t kCpuPeriodNanos = 10'000'000;

// Installs the handler and starts the timer (cpu_timer.h) for a sample every `periodNanos` of CPU
// time; LastCpuTimer() then says which clock runs and at what period. False, with nothing left
// installed, when sampling is already on or the handler or the timer cannot be set.
bool StartCpuSampling(int64_t periodNanos);

// Stops the timer, waits until no handler is running, restores the previous SIGPROF action and
// moves every sampled stack into `counts` (null: discards them).
void StopCpuSampling(StackCounts* counts);

// Tests: makes every sample also unwind with libgcc and count where the frame-pointer walk, when
// it answered, gave another stack.
void CompareSignalUnwindsForTest(bool on);
struct SignalUnwindCounts {
  uint64_t fast = 0;        // samples the frame-pointer walk answered
  uint64_t mismatched = 0;  // of those, stacks libgcc gave otherwise (only while comparing)
};
SignalUnwindCounts SignalUnwindCountsForTest();

}  // namespace profile
