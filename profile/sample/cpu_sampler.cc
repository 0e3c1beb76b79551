#include "profile/sample/cpu_sampler.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <new>
#include <utility>

#include "profile/sample/cpu_timer.h"
#include "profile/sample/in_flight.h"
#include "profile/sample/phase.h"
#include "profile/unwind/machine.h"
#include "profile/unwind/unwind.h"
#include "support/clock.h"
#include "support/sanitizers.h"

namespace profile {
namespace {

// State the handler reads: constant-initialised and never destroyed, so that a late signal
// (even during exit) finds it valid.
std::atomic<StackCollector*> g_collector{nullptr};
std::atomic<bool> g_accepting{false};
constinit InFlight g_inFlight;
// What the clock's signals cost this profile (LastSamplingCost).
std::atomic<uint64_t> g_costSignals{0};
std::atomic<uint64_t> g_costNanos{0};
std::atomic<uint64_t> g_costFromOverflow{0};

uint64_t MonotonicNanos() { return static_cast<uint64_t>(ClockNanos(CLOCK_MONOTONIC)); }

// ThreadSanitizer runs handlers at its next interceptor, when the interrupted frames may be gone:
// there only libgcc's walk, which keeps the leaf from the saved context, is used.
#if LOOPBENCH_TSAN
constexpr bool kLateHandler = true;
#else
constexpr bool kLateHandler = false;
#endif

// Realigns the stack on entry: qemu-user (7.2) enters handlers with %rsp 16-byte aligned where the
// ABI has it 8 past, and libgcc's unwinder then faults on its aligned SSE stores.
[[gnu::force_align_arg_pointer]] void OnProfSignal(int, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Seq-cst pairs with StopSignals: either it sees this handler in flight, or the handler
  // sees that sampling has stopped.
  g_inFlight.Enter();
  // The collector read after the start let signals in: a new start may have replaced the last one.
  StackCollector* collector = g_accepting.load() ? g_collector.load() : nullptr;
  const bool sample = collector != nullptr && info != nullptr && IsClockSignal(info->si_code);
  // None: a wall timer's signal that came while the thread used no CPU time (slept or waited).
  const uint64_t entered = sample ? MonotonicNanos() : 0;
  PeriodModes modes;
  const uint64_t periods = sample ? PeriodsForSignal(&modes) : 0;
  if (periods != 0) {
    const auto [pc, sp, fp] = ReadInterruptedRegisters(context);
    uintptr_t stack[StackCollector::kMaxDepth];
    // Frame pointers where they answer exactly: libgcc's walk through the recursive numbering
    // took 20 to 50 us a sample.
    size_t n = kLateHandler ? 0 : CaptureInterruptedFast(pc, sp, fp, stack, StackCollector::kMaxDepth);
    if (n == 0) n = UnwindFromSignal(pc, stack, StackCollector::kMaxDepth);
    // Once per period of CPU time: the kernel merges the clocks' signals while one is pending, and
    // the wall timer's stand for the CPU time the thread used since the last. The kernel's periods,
    // where the clock tells them, go to the stack it returned to, labelled as its. A stack the full
    // collector refuses is counted there as dropped.
    const char* phase = CurrentPhase();
    const uint64_t tag = EncodeSampleTag({phase, modes.known ? CpuMode::kUser : CpuMode::kUnknown});
    const uint64_t kernel = modes.known ? std::min(modes.kernel, periods) : 0;
    if (kernel != 0) collector->Push(stack, n, EncodeSampleTag({phase, CpuMode::kKernel}), kernel);
    if (periods > kernel) collector->Push(stack, n, tag, periods - kernel);
  }
  if (sample) {
    // From the clock's overflow where it tells (the kernel's delivery is most of the cost), else
    // from the handler's start.
    const bool overflow = modes.overflowNanos != 0 && modes.overflowNanos <= entered;
    g_costNanos.fetch_add(MonotonicNanos() - (overflow ? modes.overflowNanos : entered), std::memory_order_relaxed);
    g_costFromOverflow.fetch_add(overflow ? 1 : 0, std::memory_order_relaxed);
    g_costSignals.fetch_add(1, std::memory_order_relaxed);
  }
  g_inFlight.Leave();
  errno = savedErrno;
}

// Everything but the handler's state. Leaked on purpose, like the handler's state.
struct Sampler {
  std::atomic<bool> on{false};
  // The handler merges repeats here, and nothing drains it before the profile stops (a drain
  // thread would make every malloc in the process take its lock).
  StackCollector* collector = nullptr;
  size_t slots = 0;
  struct sigaction previous{};
};

Sampler& TheSampler() {
  static Sampler* sampler = new Sampler;
  return *sampler;
}

// The one place SIGPROF's action changes; false where it cannot.
bool SetProfAction(const struct sigaction& action, struct sigaction* previous) {
  return sigaction(SIGPROF, &action, previous) == 0;
}

struct sigaction IgnoreAction() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ignore;
}

// Stops signals reaching the handler and waits until none is running in it.
void StopSignals(Sampler& s) {
  StopCpuTimer();
  g_accepting.store(false);
  g_inFlight.WaitForNone();
  // Ignoring discards a SIGPROF still pending, which the previous action must not receive.
  SetProfAction(IgnoreAction(), nullptr);
  SetProfAction(s.previous, nullptr);
}

void Drain(Sampler& s, CpuSamples* samples) {
  CpuSamples discarded;
  CpuSamples& into = samples != nullptr ? *samples : discarded;
  s.collector->Drain(into.stacks);
  into.dropped += s.collector->TakeDropped();
}

// The mode in the tag's top two bits, above any user-space address.
constexpr int kModeShift = 62;
constexpr uint64_t kPhaseMask = (uint64_t{1} << kModeShift) - 1;

}  // namespace

uint64_t EncodeSampleTag(SampleTag t) {
  const auto phase = reinterpret_cast<uintptr_t>(t.phase);
  assert((phase & ~kPhaseMask) == 0 && "a user-space address leaves the top bits free");
  return (static_cast<uint64_t>(t.mode) << kModeShift) | phase;
}

SampleTag DecodeSampleTag(uint64_t tag) {
  return {reinterpret_cast<const char*>(static_cast<uintptr_t>(tag & kPhaseMask)),
          static_cast<CpuMode>(tag >> kModeShift)};
}

bool StartCpuSampling(int64_t periodNanos, size_t slots) {
  Sampler& s = TheSampler();
  if (s.on.exchange(true)) return false;
  if (s.slots != slots) {
    // No handler reads the old one: sampling is off, and a late signal finds it so.
    delete std::exchange(s.collector, nullptr);
    s.slots = 0;
    try {
      s.collector = new StackCollector(slots);
    } catch (const std::bad_alloc&) {
      s.on.store(false);
      throw;
    }
    s.slots = slots;
  }

  // libgcc initialises itself on the first unwind (it may lock and allocate), and the fast walk
  // learns the frames below main on its first capture: both here, not in the handler.
  PrepareSignalUnwind();
  g_collector.store(s.collector);

  struct sigaction action{};
  action.sa_sigaction = OnProfSignal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (!SetProfAction(action, &s.previous)) {
    s.on.store(false);
    return false;
  }
  // A SIGPROF sent by another process would end the run under the default action, also once
  // sampling has stopped: "ignore" goes back instead. Any other action the program set stays its own.
  if ((s.previous.sa_flags & SA_SIGINFO) == 0 && s.previous.sa_handler == SIG_DFL) s.previous = IgnoreAction();
  g_costSignals.store(0);
  g_costNanos.store(0);
  g_costFromOverflow.store(0);
  g_accepting.store(true);
  if (StartCpuTimer(periodNanos, ClockForPeriod(periodNanos)).clock == CpuClock::kNone) {
    StopSignals(s);
    Drain(s, nullptr);
    s.on.store(false);
    return false;
  }
  return true;
}

SamplingCost LastSamplingCost() { return {g_costSignals.load(), g_costNanos.load(), g_costFromOverflow.load()}; }

void StopCpuSampling(CpuSamples* samples) {
  Sampler& s = TheSampler();
  if (!s.on.load()) return;
  StopSignals(s);
  Drain(s, samples);
  s.on.store(false);
}

}  // namespace profile
