// For tests that hold a CPU profile against the CPU time it stands for: the clock each of the
// profile's timers counts.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace profile {

// Nanoseconds on `clock`; -1 where it cannot be read.
inline int64_t ClockNanos(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The user and system time of process `pid` (0: this one) as the kernel's tick accounting has it,
// which the interval timer (ITIMER_PROF) counts: the kernel's MAKE_PROCESS_CPUCLOCK(pid,
// CPUCLOCK_PROF). CLOCK_PROCESS_CPUTIME_ID is the scheduler's exact count, which the perf clock and
// the wall timer go by; on one CPU shared with many short tasks the tick's ran 10-20 % ahead of it.
// A child's can be read until it is reaped.
inline clockid_t ProcessProfClock(pid_t pid = 0) { return static_cast<clockid_t>(~pid) * 8; }

}  // namespace profile
