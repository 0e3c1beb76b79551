#include "profile/sample/cpu_timer.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/io.h"
#include "support/sanitizers.h"
#include "testing/cpu_clocks.h"
#include "testing/deny_syscalls.h"

namespace profile {
namespace {

std::atomic<uint64_t> g_signals{0};
std::atomic<uint64_t> g_periods{0};
std::atomic<uint64_t> g_expirations{0};  // the wall timer's, those merged into a signal too
std::atomic<uint64_t> g_kernelPeriods{0};
std::atomic<uint64_t> g_toldPeriods{0};  // periods whose mode the clock told

void CountingHandler(int, siginfo_t* info, void*) {
  const int saved = errno;
  g_signals.fetch_add(1);
  if (info->si_code == SI_TIMER) g_expirations.fetch_add(1 + static_cast<uint64_t>(info->si_overrun));
  PeriodModes modes;
  const uint64_t periods = PeriodsForSignal(&modes);
  g_periods.fetch_add(periods);
  if (modes.known) {
    g_kernelPeriods.fetch_add(modes.kernel);
    g_toldPeriods.fetch_add(periods);
  }
  errno = saved;
}

int64_t ThreadCpuNanos() { return ClockNanos(CLOCK_THREAD_CPUTIME_ID); }

// CPU time with long stretches in the kernel: fresh pages cleared on first touch, which is where
// the kernel merges the perf clock's signals.
void FaultPages(int64_t cpuNanos) {
  const int64_t start = ThreadCpuNanos();
  constexpr size_t kBytes = size_t{16} << 20;
  while (ThreadCpuNanos() - start < cpuNanos) {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, 1, kBytes);
    munmap(p, kBytes);
  }
}

class CpuTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action{};
    action.sa_sigaction = CountingHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGPROF, &action, &previous_), 0);
    g_signals.store(0);
    g_periods.store(0);
    g_expirations.store(0);
  }
  void TearDown() override {
    StopCpuTimer();
    signal(SIGPROF, SIG_IGN);  // a signal still pending
    sigaction(SIGPROF, &previous_, nullptr);
  }
  struct sigaction previous_{};
};

TEST(CpuClockTest, IntervalTimerDownTo100HzPerfClockAbove) {
  EXPECT_EQ(ClockForPeriod(1'000'000'000), CpuClock::kIntervalTimer);
  EXPECT_EQ(ClockForPeriod(10'000'000), CpuClock::kIntervalTimer);
  EXPECT_EQ(ClockForPeriod(9'999'999), CpuClock::kPerfTaskClock);
  EXPECT_EQ(ClockForPeriod(100'000), CpuClock::kPerfTaskClock);
}

// Runs FaultPages for `cpuNanos` under the perf clock; the periods the handler was told of, and
// the periods the thread's CPU time holds. Skips when there is no perf clock.
struct Accounted {
  double periods = 0, expected = 0;
};
Accounted UnderPerfClock(int64_t periodNanos, int64_t cpuNanos) {
  g_periods.store(0);
  const CpuTimer t = StartCpuTimer(periodNanos, CpuClock::kPerfTaskClock);
  // From here: a perf_event_open where no perf event ran for a while can take 20 ms of CPU time.
  const int64_t start = ThreadCpuNanos();
  if (t.clock != CpuClock::kPerfTaskClock) {
    ADD_FAILURE() << "no perf clock: " << ErrnoReason(t.perfError);
    return {};
  }
  EXPECT_EQ(t.periodNanos, periodNanos);
  EXPECT_EQ(StartCpuTimer(periodNanos, CpuClock::kPerfTaskClock).clock, CpuClock::kNone) << "one at a time";
  FaultPages(cpuNanos);
  StopCpuTimer();
  return {static_cast<double>(g_periods.load()), static_cast<double>(ThreadCpuNanos() - start) / periodNanos};
}

bool HavePerfClock() {
  const CpuTimer t = StartCpuTimer(1'000'000, CpuClock::kPerfTaskClock);
  StopCpuTimer();
  return t.clock == CpuClock::kPerfTaskClock;
}

// Every period of CPU time is accounted for once, also through page clears that last several
// periods, where the kernel merges signals; a new clock counts from zero.
TEST_F(CpuTimerTest, PerfClockAccountsForEveryPeriodThroughMergedSignals) {
  if (!HavePerfClock()) GTEST_SKIP() << "perf_event_open denied";
  const Accounted first = UnderPerfClock(200'000, 300'000'000);  // 5,000 Hz
  EXPECT_NEAR(first.periods, first.expected, 0.05 * first.expected) << g_signals.load() << " signals";

  // Stopped, nothing more arrives (a signal pending at the stop is taken by the first call that
  // lets ThreadSanitizer deliver it).
  FaultPages(1'000'000);
  const uint64_t signals = g_signals.load();
  FaultPages(20'000'000);
  EXPECT_EQ(g_signals.load(), signals);

  const Accounted second = UnderPerfClock(1'000'000, 50'000'000);
  EXPECT_NEAR(second.periods, second.expected, 0.1 * second.expected);
}

// The perf clock tells the kernel's periods from the program's: fresh pages are cleared in the
// kernel, a loop of arithmetic runs in user code. The two are held against each other, as on a busy
// machine interrupts and preemption put some of any work's periods in the kernel. The interval timer
// tells neither.
TEST_F(CpuTimerTest, PerfClockTellsKernelPeriodsFromUserPeriods) {
  if (!HavePerfClock()) GTEST_SKIP() << "perf_event_open denied";
  void (*const faults)(int64_t) = [](int64_t nanos) { FaultPages(nanos); };
  void (*const arithmetic)(int64_t) = [](int64_t nanos) {
    volatile uint64_t x = 1;
    for (const int64_t start = ThreadCpuNanos(); ThreadCpuNanos() - start < nanos;) {
      for (int i = 0; i < 10'000; ++i) x = x * 6364136223846793005ull + 1;
    }
  };
  double share[2];  // the kernel's share of the periods told: page faults, arithmetic
  for (int k = 0; k < 2; ++k) {
    const char* what = k == 0 ? "page faults" : "arithmetic";
    g_kernelPeriods.store(0);
    g_toldPeriods.store(0);
    g_periods.store(0);
    const CpuTimer t = StartCpuTimer(1'000'000, CpuClock::kPerfTaskClock);
    ASSERT_EQ(t.clock, CpuClock::kPerfTaskClock);
    if (!t.toldModes) GTEST_SKIP() << "no ring buffer for the perf clock";
    (k == 0 ? faults : arithmetic)(200'000'000);
    StopCpuTimer();
    const double told = static_cast<double>(g_toldPeriods.load());
    EXPECT_GE(told, 0.9 * static_cast<double>(g_periods.load())) << what;
    share[k] = told > 0 ? static_cast<double>(g_kernelPeriods.load()) / told : -1;
    EXPECT_GE(share[k], 0) << what << ": " << g_kernelPeriods.load() << " of " << told;
  }
  EXPECT_GE(share[0], 0.3) << "page faults: clearing pages is the kernel's work";
  EXPECT_LT(share[1], share[0] / 2) << "arithmetic " << share[1] << " against page faults " << share[0];
  const CpuTimer interval = StartCpuTimer(10'000'000, CpuClock::kIntervalTimer);
  EXPECT_FALSE(interval.toldModes);
}

// A single thread gets a signal for each expiry, each a period, and the periods are the CPU time
// on the timer's clock. ThreadSanitizer holds signals back to its next interceptor and merges them
// there: then the signals are fewer than the periods.
TEST_F(CpuTimerTest, IntervalTimerSignalsStandForOnePeriod) {
  const int64_t start = ClockNanos(ProcessProfClock());
  const CpuTimer t = StartCpuTimer(10'000'000, CpuClock::kIntervalTimer);
  ASSERT_EQ(t.clock, CpuClock::kIntervalTimer);
  EXPECT_EQ(t.periodNanos, 10'000'000);
  EXPECT_EQ(t.perfError, 0);
  FaultPages(100'000'000);
  StopCpuTimer();
  const double expected = static_cast<double>(ClockNanos(ProcessProfClock()) - start) / 10'000'000;
  EXPECT_GE(g_signals.load(), 1u);
#if LOOPBENCH_TSAN
  EXPECT_GE(g_periods.load(), g_signals.load());
#else
  EXPECT_EQ(g_periods.load(), g_signals.load());
#endif
  // Less the part of a period after the last signal, and a tick either way; ThreadSanitizer's last
  // signal may come late.
  constexpr double kSlack = LOOPBENCH_TSAN ? 4 : 2;
  EXPECT_NEAR(static_cast<double>(g_periods.load()), expected, kSlack) << g_signals.load() << " signals";
}

// Denied the perf clock, the timer keeps the rate with the wall timer; denied that too, it runs the
// interval timer at a period it keeps; at 100 Hz the interval timer was enough. It says why.
TEST_F(CpuTimerTest, RefusedPerfClockFallsBackToTheWallTimerThenTheIntervalTimer) {
  struct Case {
    const char* what;
    bool timersToo;
    int64_t period;
    CpuClock clock;
    int64_t runs;
    int wallError;
  };
  const Case cases[] = {
      {"1,000 Hz", false, 1'000'000, CpuClock::kWallTimer, 1'000'000, 0},
      {"100 Hz", false, 10'000'000, CpuClock::kIntervalTimer, 10'000'000, 0},
      {"1,000 Hz, timer_create refused too", true, 1'000'000, CpuClock::kIntervalTimer, kIntervalTimerMinPeriodNanos,
       EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!DenyPerfEventsForTest(c.timersToo)) _exit(3);
      const CpuTimer t = StartCpuTimer(c.period, CpuClock::kPerfTaskClock);
      const CpuTimer last = LastCpuTimer();
      StopCpuTimer();
      const bool ok = t.clock == c.clock && t.periodNanos == c.runs && t.perfError == EPERM && !t.userOnly &&
                      t.wallError == c.wallError && last.clock == t.clock;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "seccomp filters not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The wall timer signals at the rate asked while the thread runs, and its signals stand for the
// thread's CPU time: a sleep, or another thread's work, counts for nothing.
TEST_F(CpuTimerTest, WallTimerCountsTheThreadsCpuTimeAtTheRateAsked) {
  constexpr int64_t kPeriod = 1'000'000;  // 1,000 Hz
  const auto wallStart = std::chrono::steady_clock::now();
  const int64_t start = ThreadCpuNanos();
  const CpuTimer t = StartCpuTimer(kPeriod, CpuClock::kWallTimer);
  if (t.clock != CpuClock::kWallTimer) GTEST_SKIP() << "no high-resolution timer: " << ErrnoReason(t.wallError);
  EXPECT_EQ(t.periodNanos, kPeriod);
  EXPECT_TRUE(IsClockSignal(SI_TIMER));
  FaultPages(200'000'000);
  const double expected = static_cast<double>(ThreadCpuNanos() - start) / kPeriod;
  [[maybe_unused]] const double elapsed =  // unread under ThreadSanitizer
      static_cast<double>((std::chrono::steady_clock::now() - wallStart).count()) / kPeriod;
  EXPECT_NEAR(static_cast<double>(g_periods.load()), expected, 0.05 * expected);
#if !LOOPBENCH_TSAN  // which runs a handler at its next interceptor, merging signals
  // The rate asked, in the timer's expirations: on a loaded machine the kernel merges so many into
  // one signal (si_overrun) that the signals fell to 55 for 100 ms of the thread's CPU time.
  const double expirations = static_cast<double>(g_expirations.load());
  EXPECT_GE(expirations, 0.9 * elapsed - 1) << g_signals.load() << " signals";
  EXPECT_LE(expirations, elapsed + 1);
#endif

  // Asleep in join() while another thread works: the signals that wake the thread count no periods.
  // The periods before are taken first (at most a period's remainder is left), then the others.
  const int64_t asleep = ThreadCpuNanos();
  g_periods.fetch_add(PeriodsForSignal());
  const uint64_t periods = g_periods.load();
  const auto sleepStart = std::chrono::steady_clock::now();
  std::thread other([] { FaultPages(100'000'000); });
  other.join();
  const double slept = static_cast<double>(g_periods.load() - periods);
  const double own = static_cast<double>(ThreadCpuNanos() - asleep) / kPeriod;  // waking for the signals
  const double wall = static_cast<double>((std::chrono::steady_clock::now() - sleepStart).count()) / kPeriod;
  EXPECT_LE(slept, own + 1);
  // Counted by wall time it would be the window's wall time (the other's CPU time at least, more on a
  // loaded machine). ThreadSanitizer's delivery makes each wake-up cost the sleeper more of its own.
#if LOOPBENCH_TSAN
  constexpr double kWakingShare = 0.5;
#else
  constexpr double kWakingShare = 0.1;
#endif
  EXPECT_LE(slept, kWakingShare * wall);

  // Stopped, nothing more counts, nor arrives (a signal pending at the stop is taken by the first
  // call that lets ThreadSanitizer deliver it).
  StopCpuTimer();
  EXPECT_FALSE(IsClockSignal(SI_TIMER));
  FaultPages(1'000'000);
  const uint64_t signals = g_signals.load();
  FaultPages(20'000'000);
  EXPECT_EQ(g_signals.load(), signals);
  EXPECT_EQ(PeriodsForSignal(), 0u);
}

TEST(CpuClockTest, SignalsFromOtherProcessesAreNoClocks) {
  EXPECT_FALSE(IsClockSignal(SI_USER));
  EXPECT_FALSE(IsClockSignal(SI_QUEUE));
  EXPECT_FALSE(IsClockSignal(SI_TIMER)) << "no wall timer runs";
  EXPECT_TRUE(IsClockSignal(SI_KERNEL));
  EXPECT_TRUE(IsClockSignal(POLL_IN));
}

// The child shares the parent's perf event through the inherited descriptor: its stop must not
// stop the parent's clock.
TEST_F(CpuTimerTest, ForkedChildLeavesTheParentsPerfClockRunning) {
  const CpuTimer t = StartCpuTimer(1'000'000, CpuClock::kPerfTaskClock);
  if (t.clock != CpuClock::kPerfTaskClock) GTEST_SKIP() << "perf_event_open: " << ErrnoReason(t.perfError);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StopCpuTimer();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const uint64_t before = g_signals.load();
  FaultPages(50'000'000);
  EXPECT_GT(g_signals.load(), before);
  StopCpuTimer();
}

}  // namespace
}  // namespace profile
