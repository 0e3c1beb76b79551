// CPU timer: the clock that raises SIGPROF for the CPU sampler, once per period of CPU time. Three
// clocks: the process's interval timer (setitimer ITIMER_PROF), which the kernel checks only at its
// scheduler tick (about 250 Hz here), so that it keeps 100 Hz but not 1,000, and whose signals are
// weighed by the process's CPU time between them (several threads' expiries merge); the kernel's perf
// task clock of the calling thread (perf_event_open, a software event that signals each overflow),
// which keeps 10,000 Hz; and, where perf_event_open is refused, a high-resolution wall-clock timer
// aimed at the calling thread (timer_create CLOCK_MONOTONIC, SIGEV_THREAD_ID), whose signals are
// weighed by the CPU time the thread used between them. Knows nothing of stacks or profiles.
//
// Must not: allocate or lock in PeriodsForSignal or IsClockSignal; call anything above this room.
// Signal safety: PeriodsForSignal and IsClockSignal, made for the SIGPROF handler; the rest runs
// outside handlers.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace profile {

// The user and system time of process `pid` (0: this one) as the kernel's tick accounting has it,
// which the interval timer (ITIMER_PROF) counts: the kernel's MAKE_PROCESS_CPUCLOCK(pid,
// CPUCLOCK_PROF). CLOCK_PROCESS_CPUTIME_ID is the scheduler's exact count, which the perf clock and
// the wall timer go by; on one CPU shared with many short tasks the tick's ran 10-20 % ahead of it,
// and on a loaded host up to 15 % behind (the tick leaves out steal time). A child's can be read
// until it is reaped.
inline clockid_t ProcessProfClock(pid_t pid = 0) { return static_cast<clockid_t>(~pid) * 8; }

enum class CpuClock {
  kNone,           // not running
  kIntervalTimer,  // setitimer(ITIMER_PROF): the whole process's CPU time, tick-bound, each signal
                   // counted by the process's CPU time since the last one
  kPerfTaskClock,  // perf task clock: the starting thread's CPU time, at any period here
  kWallTimer,      // timer_create(CLOCK_MONOTONIC) to the starting thread: wall time, each signal
                   // counted by the thread's CPU time since the last one
};

// The shortest period the interval timer keeps on any kernel (a tick is at most 10 ms).
inline constexpr int64_t kIntervalTimerMinPeriodNanos = 10'000'000;

struct CpuTimer {
  CpuClock clock = CpuClock::kNone;
  int64_t periodNanos = 0;          // the period the clock runs at
  int perfError = 0;                // errno of a perf_event_open that failed (the clock fell back), else 0
  int wallError = 0;                // errno of a wall timer that could not be had (the interval timer runs)
  int64_t wallResolutionNanos = 0;  // CLOCK_MONOTONIC's resolution where too coarse for the period
  bool userOnly = false;            // the perf clock signals in user code only (exclude_kernel); it
                                    // still counts the kernel's time, which PeriodsForSignal hands to
                                    // the next signal (and counts as the kernel's)
  bool toldModes = false;           // PeriodsForSignal tells the kernel's periods (PeriodModes)
  bool toldOverflows = false;       // ... and when the clock overflowed (PeriodModes::overflowNanos)
};

// The clock for a period: the interval timer where it keeps the period, the perf clock below.
CpuClock ClockForPeriod(int64_t periodNanos);

// Starts `clock` to raise SIGPROF every `periodNanos` of CPU time; the handler must be installed.
// The perf clock counts the calling thread only and signals it alone (si_code POLL_IN).
// Where perf_event_open is denied (seccomp, paranoia), the wall timer runs instead: every
// `periodNanos` of wall time to the calling thread alone (si_code SI_TIMER), at the rate asked, but
// the signals stand for the thread's CPU time (PeriodsForSignal). Where no high-resolution timer can
// be had either, the interval timer runs, at kIntervalTimerMinPeriodNanos at least. The result says
// which clock runs and why. Returns clock kNone when nothing started, or a timer is running.
CpuTimer StartCpuTimer(int64_t periodNanos, CpuClock clock);

// What the running timer, or the last one, is.
CpuTimer LastCpuTimer();

// Stops the running timer. A SIGPROF may still be pending afterwards on a thread other than the
// caller (the caller's own arrives as the stopping system call returns, but under ThreadSanitizer,
// which runs handlers late); one from a perf clock or wall timer stands for no period
// (PeriodsForSignal 0). In a forked child it lets go of the parent's perf event without stopping it
// (the child's interval timer and wall timer never ran).
void StopCpuTimer();

// For the SIGPROF handler: whether a signal with this si_code is a clock's. The interval timer's
// comes from the kernel (SI_KERNEL), the perf clock's with POLL_IN or POLL_HUP, the wall timer's
// with SI_TIMER while it runs; kill() and sigqueue() give SI_USER or SI_QUEUE, and the kernel
// refuses a positive code from another process. Async-signal-safe: an atomic.
bool IsClockSignal(int siCode);

// For the SIGPROF handler: the periods of CPU time this signal stands for. The perf clock signals
// each period, but a signal sent while the last one is pending merges into it (a page clear in the
// kernel can last several periods: 2 to 9 % of the benchmark's periods went that way), so the
// thread's CPU clock says how many periods passed since the last call; 0 when that call took them
// already (the perf count would also hold the time a virtual machine's host ran others on the
// CPU). The wall timer's signals are counted the same way: a
// stretch in which the thread ran for 2.4 periods gives 2 (or 3, as the remainder carries over),
// one in which it waited or slept gives 0, and expirations the kernel merged (si_overrun) need no
// count of their own, being wall time. The interval timer's by the process's clock
// (ProcessProfClock), from the moment the timer started: it expires once per period, but sends no
// second SIGPROF while one is pending, and with several busy threads a third to two thirds of the
// expiries went so; a single thread's signals stand for one period each, as they did uncounted.
// Handlers on several threads at once share the periods out, none counted twice. 0 for a signal
// left over from a stopped clock. Async-signal-safe: atomics and a clock_gettime() of a CPU clock
// (a system call).
// `modes`, where given, says how many of those periods the thread spent in the kernel, where the
// clock tells: the perf clock that signals from user code only left the periods past the signal's
// own to the kernel; the privileged perf clock's ring buffer holds a record per overflow whose
// header says kernel or user, and the periods are split in the records' proportion. The interval
// timer and the wall timer do not tell (known false). The perf clock's ring also holds when the
// last overflow came (overflowNanos, CLOCK_MONOTONIC; 0 where not told): what the signal's delivery
// took until the handler runs.
struct PeriodModes {
  bool known = false;
  uint64_t kernel = 0;
  uint64_t overflowNanos = 0;
};
uint64_t PeriodsForSignal(PeriodModes* modes = nullptr);

}  // namespace profile
