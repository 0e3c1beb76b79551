// Measures the rates the CPU clocks deliver: for each rate asked, one CPU-second of a busy loop
// under the interval timer, the perf task clock and the wall timer, and the signals that arrived
// (and, for the perf clock and the wall timer, the periods they stand for).
//
//   cpu_timer_rates [SECONDS] [HZ...]      (default: 1 s at 100, 1000, 5000 and 10000 Hz)
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "profile/sample/cpu_timer.h"

namespace {

std::atomic<uint64_t> g_signals{0};
std::atomic<uint64_t> g_periods{0};

void Count(int, siginfo_t*, void*) {
  g_signals.fetch_add(1);
  g_periods.fetch_add(profile::PeriodsForSignal());
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

volatile double g_sink;

struct Delivered {
  double signalsPerSecond = 0, periodsPerSecond = 0;
  bool ran = false;
};

Delivered Measure(profile::CpuClock clock, int hz, double seconds) {
  g_signals.store(0);
  g_periods.store(0);
  const double start = ThreadCpuSeconds();
  const profile::CpuTimer t = profile::StartCpuTimer(1'000'000'000 / hz, clock);
  if (t.clock != clock) {
    profile::StopCpuTimer();
    return {};
  }
  double x = 1;
  while (ThreadCpuSeconds() - start < seconds) {
    for (int i = 0; i < 10'000; ++i) x = x * 1.0000001 + 1e-9;
  }
  profile::StopCpuTimer();
  g_sink = x;
  const double used = ThreadCpuSeconds() - start;
  return {static_cast<double>(g_signals.load()) / used, static_cast<double>(g_periods.load()) / used, true};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<int> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {100, 1000, 5000, 10000};

  struct sigaction action{};
  action.sa_sigaction = Count;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);

  std::printf("%8s  %22s  %22s  %22s\n", "asked Hz", "interval timer signals", "perf clock signals/periods",
              "wall timer signals/periods");
  for (int hz : rates) {
    const Delivered it = Measure(profile::CpuClock::kIntervalTimer, hz, seconds);
    std::printf("%8d  %20.0f/s", hz, it.signalsPerSecond);
    for (const profile::CpuClock clock : {profile::CpuClock::kPerfTaskClock, profile::CpuClock::kWallTimer}) {
      const Delivered d = Measure(clock, hz, seconds);
      if (d.ran)
        std::printf("  %11.0f/%8.0f/s", d.signalsPerSecond, d.periodsPerSecond);
      else
        std::printf("  %22s", "refused");
    }
    std::printf("\n");
  }
  return 0;
}
