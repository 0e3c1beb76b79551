// CPU timer: the clock that raises SIGPROF for the CPU sampler, once per period of CPU time. Two
// clocks: the process's interval timer (setitimer ITIMER_PROF), which the kernel checks only at its
// scheduler tick (about 250 Hz here), so that it keeps 100 Hz but not 1,000; and the kernel's perf
// task clock of the calling thread (perf_event_open, a software event that signals each overflow),
// which keeps 10,000 Hz. Knows nothing of stacks or profiles.
//
// Must not: allocate or lock in PeriodsForSignal; call anything above this room.
// Signal safety: PeriodsForSignal alone, made for the SIGPROF handler; the rest runs outside
// handlers.
#pragma once

#include <cstdint>

namespace profile {

enum class CpuClock {
  kNone,           // not running
  kIntervalTimer,  // setitimer(ITIMER_PROF): the whole process's CPU time, tick-bound
  kPerfTaskClock,  // perf task clock: the starting thread's CPU time, at any period here
};

// The shortest period the interval timer keeps on any kernel (a tick is at most 10 ms).
inline constexpr int64_t kIntervalTimerMinPeriodNanos = 10'000'000;

struct CpuTimer {
  CpuClock clock = CpuClock::kNone;
  int64_t periodNanos = 0;  // the period the clock runs at
  int perfError = 0;        // errno of a perf_event_open that failed (the clock fell back), else 0
  bool userOnly = false;    // the perf clock signals in user code only (perf_event_paranoid 2
                            // keeps the kernel from unprivileged eyes); it still counts the
                            // kernel's time, which PeriodsForSignal hands to the next signal
};

// The clock for a period: the interval timer where it keeps the period, the perf clock below.
CpuClock ClockForPeriod(int64_t periodNanos);

// Starts `clock` to raise SIGPROF every `periodNanos` of CPU time; the handler must be installed.
// The perf clock counts the calling thread only and signals it alone (si_code POLL_IN).
// Where perf_event_open is denied (seccomp, paranoia), the interval timer runs instead, at
// kIntervalTimerMinPeriodNanos at least, and the result says why. Returns clock kNone when nothing
// started, or a timer is running.
CpuTimer StartCpuTimer(int64_t periodNanos, CpuClock clock);

// What the running timer, or the last one, is.
CpuTimer LastCpuTimer();

// Stops the running timer; a SIGPROF may still be pending afterwards. In a forked child it lets go
// of the parent's perf event without stopping it (the child's interval timer never ran).
void StopCpuTimer();

// For the SIGPROF handler: the periods of CPU time this signal stands for. The perf clock signals
// each period, but a signal sent while the last one is pending merges into it (a page clear in the
// kernel can last several periods: 2 to 9 % of the benchmark's periods went that way), so the
// clock's count says how many periods passed since the last call; 0 when that call took them
// already. 1 with the interval timer, which the kernel lets catch up by itself. Async-signal-safe:
// an atomic and a read() of the perf clock's count.
uint64_t PeriodsForSignal();

}  // namespace profile
