#include "profile/sample/cpu_sampler.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "profile/sample/cpu_timer.h"
#include "profile/unwind/machine.h"
#include "profile/unwind/unwind.h"
#include "support/sanitizers.h"

namespace profile {
namespace {

// The collector's slots; about half of them take distinct stacks (its regions but the last fill to
// half), some 32,800. The handler merges repeats, and nothing drains the table before the profile
// stops (a drain thread would make every malloc in the process take its lock). Untouched slots
// cost address space only.
constexpr size_t kSlots = size_t{1} << 16;

// State the handler reads: constant-initialised and never destroyed, so that a late signal
// (even during exit) finds it valid.
std::atomic<StackCollector*> g_collector{nullptr};
std::atomic<bool> g_accepting{false};
std::atomic<int> g_inFlight{0};
// ThreadSanitizer runs handlers at its next interceptor, when the interrupted frames may be gone:
// there only libgcc's walk, which keeps the leaf from the saved context, is used.
#if LOOPBENCH_TSAN
constexpr bool kLateHandler = true;
#else
constexpr bool kLateHandler = false;
#endif

void OnProfSignal(int, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Seq-cst pairs with StopSignals: either it sees this handler in flight, or the handler
  // sees that sampling has stopped.
  g_inFlight.fetch_add(1);
  StackCollector* collector = g_collector.load();
  const bool sample = g_accepting.load() && collector != nullptr && info != nullptr && IsClockSignal(info->si_code);
  // None: a wall timer's signal that came while the thread used no CPU time (slept or waited).
  const uint64_t periods = sample ? PeriodsForSignal() : 0;
  if (periods != 0) {
    const auto [pc, sp, fp] = ReadInterruptedRegisters(context);
    uintptr_t stack[StackCollector::kMaxDepth];
    // Frame pointers where they answer exactly: libgcc's walk through the recursive numbering
    // took 20 to 50 us a sample.
    size_t n = kLateHandler ? 0 : CaptureInterruptedFast(pc, sp, fp, stack, StackCollector::kMaxDepth);
    if (n == 0) n = UnwindFromSignal(pc, stack, StackCollector::kMaxDepth);
    // Once per period of CPU time: the kernel merges the perf clock's signals while one is pending,
    // and the wall timer's stand for the CPU time the thread used since the last.
    for (uint64_t i = 0; i < periods; ++i) collector->Push(stack, n);
  }
  g_inFlight.fetch_sub(1);
  errno = savedErrno;
}

// Everything but the handler's state. Leaked on purpose, like the handler's state.
struct Sampler {
  std::atomic<bool> on{false};
  StackCollector collector{kSlots};
  struct sigaction previous{};
};

Sampler& TheSampler() {
  static Sampler* sampler = new Sampler;
  return *sampler;
}

// Stops signals reaching the handler and waits until none is running in it.
void StopSignals(Sampler& s) {
  StopCpuTimer();
  g_accepting.store(false);
  while (g_inFlight.load() != 0) sched_yield();
  // Ignoring discards a SIGPROF still pending, which the previous action (often the default:
  // terminate) must not receive.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPROF, &ignore, nullptr);
  sigaction(SIGPROF, &s.previous, nullptr);
}

void Drain(Sampler& s, StackCounts* counts) {
  StackCounts discarded;
  s.collector.Drain(counts != nullptr ? *counts : discarded);
}

}  // namespace

bool StartCpuSampling(int64_t periodNanos) {
  Sampler& s = TheSampler();
  if (s.on.exchange(true)) return false;

  // libgcc initialises itself on the first unwind (it may lock and allocate), and the fast walk
  // learns the frames below main on its first capture: both here, not in the handler.
  PrepareSignalUnwind();
  g_collector.store(&s.collector);

  struct sigaction action{};
  action.sa_sigaction = OnProfSignal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, &s.previous) != 0) {
    s.on.store(false);
    return false;
  }
  g_accepting.store(true);
  if (StartCpuTimer(periodNanos, ClockForPeriod(periodNanos)).clock == CpuClock::kNone) {
    StopSignals(s);
    Drain(s, nullptr);
    s.on.store(false);
    return false;
  }
  return true;
}

void StopCpuSampling(StackCounts* counts) {
  Sampler& s = TheSampler();
  if (!s.on.load()) return;
  StopSignals(s);
  Drain(s, counts);
  s.on.store(false);
}

}  // namespace profile
