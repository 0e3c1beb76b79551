// Clock readings as nanoseconds, the one conversion from timespec that the profiles, the timers
// and the tests share.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t TimespecNanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Nanoseconds on `clock`; -1, with errno set, where it cannot be read. Safe in a signal handler.
inline int64_t ClockNanos(clockid_t clock) {
  timespec t{};
  return clock_gettime(clock, &t) == 0 ? TimespecNanos(t) : -1;
}
