// CPU sampler: the SIGPROF handler, and the profiling timer's start and stop (cpu_timer.h). The
// handler unwinds the interrupted stack (unwind/) and pushes it into a StackCollector, once for
// every period of CPU time the signal stands for (the timer counts them); nothing else. Knows
// nothing of files, symbols or pprof.
//
// Must not, inside the handler: allocate, take a lock, or call anything above this room.
// Signal safety: the handler is the only code here that runs in a signal handler; none of the
// functions below may be called from one.
#pragma once

#include <cstdint>

#include "profile/sample/cpu_collector.h"

namespace profile {

// Installs the handler and starts the timer (cpu_timer.h) for a sample every `periodNanos` of CPU
// time; LastCpuTimer() then says which clock runs and at what period. False, with nothing left
// installed, when sampling is already on or the handler or the timer cannot be set.
bool StartCpuSampling(int64_t periodNanos);

// Stops the timer, waits until no handler is running, restores the previous SIGPROF action and
// moves every sampled stack into `counts` (null: discards them).
void StopCpuSampling(StackCounts* counts);

}  // namespace profile
