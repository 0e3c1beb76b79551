#include "profile/cpu_profiler.h"

#include <sched.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "profile/cpu_collector.h"
#include "profile/cpu_profile_data.h"
#include "profile/pprof.h"
#include "profile/unwind.h"

namespace profile {
namespace {

// Distinct stacks a profile can hold: the handler merges repeats, and nothing drains the table
// before the profile stops (a drain thread would make every malloc in the process take its lock).
// Untouched slots cost address space only.
constexpr size_t kSlots = size_t{1} << 15;

// State the handler reads: constant-initialised and never destroyed, so that a late signal
// (even during exit) finds it valid.
std::atomic<StackCollector*> g_collector{nullptr};
std::atomic<bool> g_accepting{false};
std::atomic<int> g_inFlight{0};
std::atomic<bool> g_running{false};
// ThreadSanitizer runs handlers at its next interceptor, when the interrupted frames may be gone:
// there only libgcc's walk, which keeps the leaf from the saved context, is used.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLateHandler = true;
#else
constexpr bool kLateHandler = false;
#endif
std::atomic<bool> g_compareUnwinds{false};
std::atomic<uint64_t> g_fastUnwinds{0};
std::atomic<uint64_t> g_mismatchedUnwinds{0};

struct SignalWalk {
  uintptr_t pc;  // interrupted PC; 0 walks the whole stack without recording (warm-up)
  uintptr_t* out;
  size_t max;
  size_t n;
  bool reached;
};

_Unwind_Reason_Code StepFromSignal(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<SignalWalk*>(arg);
  int beforeInsn = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!w->reached) {
    // The handler's own frames and the kernel's trampoline come first; the interrupted frame is
    // the signal frame whose IP is the PC the kernel saved.
    if (ip != w->pc || beforeInsn == 0) return _URC_NO_REASON;
    w->reached = true;
  }
  w->out[w->n++] = ip;
  return w->n == w->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

size_t UnwindInterrupted(uintptr_t pc, uintptr_t* out, size_t max) {
  SignalWalk w{pc, out, max, 0, false};
  _Unwind_Backtrace(StepFromSignal, &w);
  if (!w.reached && pc != 0) {
    // No unwind path to the interrupted frame: keep at least the leaf so the CPU time counts.
    out[0] = pc;
    return 1;
  }
  return w.n;
}

void OnProfSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  // Seq-cst pairs with StopCpuProfile: either it sees this handler in flight, or the handler
  // sees that sampling has stopped.
  g_inFlight.fetch_add(1);
  StackCollector* collector = g_collector.load();
  if (g_accepting.load() && collector != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    const auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    const auto fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    uintptr_t stack[StackCollector::kMaxDepth];
    // Frame pointers where they answer exactly: libgcc's walk through the recursive numbering
    // took 20 to 50 us a sample.
    size_t n = kLateHandler ? 0 : CaptureInterruptedFast(pc, sp, fp, stack, StackCollector::kMaxDepth);
    if (n > 0) {
      g_fastUnwinds.fetch_add(1, std::memory_order_relaxed);
      if (g_compareUnwinds.load(std::memory_order_relaxed)) {
        uintptr_t slow[StackCollector::kMaxDepth];
        const size_t m = UnwindInterrupted(pc, slow, StackCollector::kMaxDepth);
        bool same = m == n;
        for (size_t i = 0; same && i < n; ++i) same = slow[i] == stack[i];
        if (!same) g_mismatchedUnwinds.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      n = UnwindInterrupted(pc, stack, StackCollector::kMaxDepth);
    }
    collector->Push(stack, n);
  }
  g_inFlight.fetch_sub(1);
  errno = savedErrno;
}

int64_t WallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool SetTimer(int64_t intervalNanos) {
  itimerval t{};
  t.it_interval.tv_sec = intervalNanos / 1'000'000'000;
  t.it_interval.tv_usec = (intervalNanos % 1'000'000'000) / 1000;
  t.it_value = t.it_interval;
  return setitimer(ITIMER_PROF, &t, nullptr) == 0;
}

// Everything but the handler's state. Leaked on purpose, like the handler's state.
struct Session {
  std::mutex control;  // serialises Start and Stop
  StackCollector collector{kSlots};
  struct sigaction previous {};
  int fd = -1;
  pid_t owner = 0;  // the process that started the profile
  int64_t timeNanos = 0;
  std::chrono::steady_clock::time_point start;

  // Stops signals reaching the handler and waits until none is running in it.
  void StopSignals() {
    SetTimer(0);
    g_accepting.store(false);
    while (g_inFlight.load() != 0) sched_yield();
    // Ignoring discards a SIGPROF still pending, which the previous action (often the default:
    // terminate) must not receive.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPROF, &ignore, nullptr);
    sigaction(SIGPROF, &previous, nullptr);
  }

  // After StopSignals: empties the table for the next profile.
  void DiscardSamples() {
    StackCounts discarded;
    collector.Drain(discarded);
  }
};

Session& TheSession() {
  static Session* session = new Session;
  return *session;
}

}  // namespace

bool StartCpuProfile(int fd) {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (g_running.load()) return false;

  // libgcc initialises itself on the first unwind (it may lock and allocate), and the fast walk
  // learns the frames below main on its first capture: both here, not in the handler.
  UnwindInterrupted(0, nullptr, 0);
  PrepareInterruptedCapture();

  s.fd = fd;
  s.owner = getpid();
  g_collector.store(&s.collector);

  struct sigaction action {};
  action.sa_sigaction = OnProfSignal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, &s.previous) != 0) return false;
  g_accepting.store(true);
  s.timeNanos = WallNanos();
  s.start = std::chrono::steady_clock::now();
  if (!SetTimer(kCpuPeriodNanos)) {
    s.StopSignals();
    s.DiscardSamples();
    return false;
  }
  g_running.store(true);
  return true;
}

std::string StopCpuProfile() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (!g_running.load()) return "";
  if (getpid() != s.owner) {
    // A forked child has not got the parent's timer: leave the profile to the parent.
    s.StopSignals();
    s.DiscardSamples();
    g_running.store(false);
    return "the CPU profile belongs to the parent process";
  }

  s.StopSignals();
  const auto end = std::chrono::steady_clock::now();
  StackCounts counts;
  s.collector.Drain(counts);
  g_running.store(false);

  const int64_t durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - s.start).count();
  return WriteGzip(s.fd, EncodeProfile(CpuProfileData(counts, s.timeNanos, durationNanos)));
}

bool CpuProfileRunning() { return g_running.load(); }

void CompareSignalUnwindsForTest(bool on) { g_compareUnwinds.store(on); }

SignalUnwindCounts SignalUnwindCountsForTest() {
  return {g_fastUnwinds.load(), g_mismatchedUnwinds.load()};
}

}  // namespace profile
