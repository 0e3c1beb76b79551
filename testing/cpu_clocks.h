// For tests that hold a CPU profile against the CPU time it stands for: the clock each of the
// profile's timers counts, read (the interval timer's is ProcessProfClock, profile/sample/cpu_timer.h).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "profile/sample/cpu_timer.h"
#include "support/clock.h"

namespace profile {

using ::ClockNanos;

}  // namespace profile
