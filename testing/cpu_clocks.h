// For tests that hold a CPU profile against the CPU time it stands for: the clock each of the
// profile's timers counts, read (the interval timer's is ProcessProfClock, profile/sample/cpu_timer.h).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "profile/sample/cpu_timer.h"

namespace profile {

// Nanoseconds on `clock`; -1 where it cannot be read.
inline int64_t ClockNanos(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace profile
