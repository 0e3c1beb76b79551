// Checks that the CPU profiler's frame-pointer walk gives exactly the stacks libgcc's unwinder
// gives. A program of its own: below a test framework's frames, built without frame pointers, the
// walk never answers. Its SIGPROF handler takes both walks from the same interrupted registers, as
// the profiler's handler would. Exit status 0 when the walk answered at least ten samples and every
// one matched.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "profile/frame_table_setup.h"
#include "profile/sample/cpu_timer.h"
#include "profile/unwind/machine.h"
#include "profile/unwind/unwind.h"
#include "support/clock.h"
#include "support/sanitizers.h"

namespace {

volatile double g_sink;

std::atomic<uint64_t> g_samples{0};     // signals taken
std::atomic<uint64_t> g_fast{0};        // samples the frame-pointer walk answered
std::atomic<uint64_t> g_mismatched{0};  // of those, stacks libgcc gave otherwise

void OnProfSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const auto [pc, sp, fp] = profile::ReadInterruptedRegisters(context);
  constexpr size_t kMax = 64;
  uintptr_t fast[kMax];
  uintptr_t slow[kMax];
  const size_t n = profile::CaptureInterruptedFast(pc, sp, fp, fast, kMax);
  g_samples.fetch_add(1);
  if (n > 0) {
    g_fast.fetch_add(1);
    const size_t m = profile::UnwindFromSignal(pc, slow, kMax);
    if (m != n || !std::equal(fast, fast + n, slow)) g_mismatched.fetch_add(1);
  }
  errno = savedErrno;
}

int64_t CpuNanos() { return ClockNanos(CLOCK_PROCESS_CPUTIME_ID); }

// Recursion, so that stacks have depth; noinline and the work after each call keep the frames.
__attribute__((noinline)) double Burn(int depth, int64_t until) {
  if (depth > 0) {
    double x = Burn(depth - 1, until);
    g_sink = x;
    return x + 1;
  }
  double x = 1.0;
  while (CpuNanos() < until) {
    for (int i = 0; i < 100'000; ++i) x = x * 1.0000001 + 1e-9;
  }
  return x;
}

}  // namespace

int main() {
#if LOOPBENCH_TSAN
  std::puts("skipped: ThreadSanitizer runs the handler late, from frames that are gone");
  return 0;
#endif
  profile::PrepareFrameTable();
  profile::PrepareSignalUnwind();
  struct sigaction action{};
  action.sa_sigaction = OnProfSignal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // 1 ms asked: the interval timer then signals at every scheduler tick, for more samples.
  if (sigaction(SIGPROF, &action, nullptr) != 0 ||
      profile::StartCpuTimer(1'000'000, profile::CpuClock::kIntervalTimer).clock == profile::CpuClock::kNone) {
    return 2;
  }
  g_sink = Burn(20, CpuNanos() + 300'000'000);
  profile::StopCpuTimer();
  signal(SIGPROF, SIG_IGN);  // a signal still pending
  const uint64_t fast = g_fast.load();
  const uint64_t mismatched = g_mismatched.load();
  std::printf("samples walked by frame pointer: %llu of %llu, unlike the unwinder's: %llu\n",
              static_cast<unsigned long long>(fast), static_cast<unsigned long long>(g_samples.load()),
              static_cast<unsigned long long>(mismatched));
  return fast >= 10 && mismatched == 0 ? 0 : 1;
}
