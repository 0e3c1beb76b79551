// The CPU profile's rate: the period written follows it, the samples add up to the CPU time at
// every rate and with any number of busy threads, and a refused perf clock leaves a profile from
// the wall timer, or at 100 Hz from the interval timer, that says so.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile/cpu_profile.h"
#include "profile/profile.h"
#include "testing/cpu_clocks.h"
#include "testing/deny_syscalls.h"
#include "testing/test_shell.h"

std::atomic<double> g_cpuRateTestSink;  // written by several threads at once

// An external name, so that pprof shows it plainly. Burns `cpuNanos` on `clock`.
__attribute__((noinline)) void CpuRateTestBurn(int64_t cpuNanos, clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  auto now = [clock] { return ClockNanos(clock); };
  const int64_t start = now();
  double x = 1.0;
  while (now() - start < cpuNanos) {
    for (int i = 0; i < 100'000; ++i) x = x * 1.0000001 + 1e-9;
  }
  g_cpuRateTestSink.store(x, std::memory_order_relaxed);
}

namespace profile {
namespace {

int64_t ProcessCpuNanos() { return ClockNanos(CLOCK_PROCESS_CPUTIME_ID); }

// The process's CPU time over a stretch on both clocks: the exact one, and the tick-accounted one
// that the interval timer counts.
struct CpuUsed {
  int64_t exact = 0, ticked = 0;
  // The one a profile of period `period` counts: 10 ms and more is the interval timer's.
  double For(int64_t period) const { return static_cast<double>(period >= 10'000'000 ? ticked : exact); }
};
struct CpuMark {
  int64_t exact = ProcessCpuNanos(), ticked = ClockNanos(ProcessProfClock());
  CpuUsed Since() const { return {ProcessCpuNanos() - exact, ClockNanos(ProcessProfClock()) - ticked}; }
};

TEST(CpuProfileDataTest, PeriodAndValuesFollowTheClocksPeriod) {
  const StackCounts counts{{{0x500, 0x400}, 3}, {{0x200}, 1}};
  for (const int64_t period : {int64_t{10'000'000}, int64_t{1'000'000}, int64_t{200'000}, int64_t{100'000}}) {
    const ProfileData d = CpuProfileData(counts, period, 1, 2);
    EXPECT_EQ(d.period, period);
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0].values, (std::vector<int64_t>{1, period}));
    EXPECT_EQ(d.samples[1].values, (std::vector<int64_t>{3, 3 * period}));
  }
}

bool HaveGo() { return std::system("command -v go >/dev/null 2>&1") == 0; }

// What the test reads back from `go tool pprof -raw`.
struct Read {
  int64_t period = 0;
  int64_t samples = 0, cpuNanos = 0;  // sums over the samples
  bool valuesAgree = true;            // every sample's cpu value is its count times the period
  std::string comments, raw;
};

Read ReadProfile(const std::string& dir, const std::string& file) {
  Read r;
  r.raw =
      RunCommand("cd " + dir + " && HOME=" + dir + " GOCACHE=" + dir + "/gocache go tool pprof -raw " + file + " 2>&1");
  std::istringstream in(r.raw);
  bool inSamples = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Comment: ", 0) == 0) r.comments += line.substr(9) + "\n";
    if (line.rfind("Period: ", 0) == 0) r.period = std::stoll(line.substr(8));
    if (line.rfind("samples/count", 0) == 0) inSamples = true;
    if (line.rfind("Locations", 0) == 0) inSamples = false;
    int64_t n = 0, cpu = 0;
    char colon = 0;
    std::istringstream s(line);
    if (inSamples && s >> n >> cpu >> colon && colon == ':') {
      r.samples += n;
      r.cpuNanos += cpu;
      r.valuesAgree = r.valuesAgree && cpu == n * r.period;
    }
  }
  return r;
}

class CpuRateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveGo()) GTEST_SKIP() << "go is not installed";
    std::string pattern = (std::filesystem::temp_directory_path() / "cpu_rate_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    SetCpuProfileFrequency(kDefaultCpuProfileFrequency);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Profiles a burn of `cpuNanos` into `name`; the process's CPU time from the start to the burn's end.
  CpuUsed Profile(const std::string& name, int64_t cpuNanos, std::string* note) {
    EXPECT_TRUE(StartCpuProfile(ProfileFile(dir_ + "/" + name)));
    // The sampled stretch only: the start is not sampled (a perf_event_open where no perf event ran
    // for a while took 27 ms of CPU time on a loaded machine), nor is writing the profile at the
    // stop, which under the sanitizers takes a fifth of a second.
    const CpuMark start;
    *note = CpuProfileRateNote();
    CpuRateTestBurn(cpuNanos);
    const CpuUsed used = start.Since();
    EXPECT_EQ(StopCpuProfile(), "");
    return used;
  }
  std::string dir_;
};

TEST_F(CpuRateTest, PeriodFollowsTheRateAndSamplesAddUpToTheCpuTime) {
  // Each against the CPU time on its own clock (CpuUsed::For): the interval timer has fewer samples
  // to average over.
  struct Case {
    int hz;
    const char* clock;
    int64_t burnNanos;
    double tolerance;
  };
  for (const Case c :
       {Case{100, "interval timer", 1'000'000'000, 0.15}, Case{1000, "perf task clock", 300'000'000, 0.1},
        Case{5000, "perf task clock", 300'000'000, 0.1}}) {
    SCOPED_TRACE(c.hz);
    ASSERT_TRUE(SetCpuProfileFrequency(c.hz));
    std::string note;
    const std::string name = std::to_string(c.hz) + ".pb.gz";
    const CpuUsed used = Profile(name, c.burnNanos, &note);
    const Read r = ReadProfile(dir_, name);
    const double cpu = used.For(r.period);
    if (note.find("interval timer") != std::string::npos) {
      // No perf clock nor wall timer here: the interval timer at 100 Hz, and the profile says so.
      EXPECT_EQ(r.period, 10'000'000) << note;
      EXPECT_NE(r.comments.find("perf_event_open"), std::string::npos) << r.comments;
    } else if (!note.empty()) {  // no perf clock: the wall timer
      EXPECT_EQ(r.period, 1'000'000'000 / c.hz) << r.raw;
      EXPECT_NE(r.comments.find("wall-clock timer"), std::string::npos) << r.comments;
    } else {
      EXPECT_EQ(r.period, 1'000'000'000 / c.hz) << r.raw;
      EXPECT_NE(r.comments.find(c.clock), std::string::npos) << r.comments;
    }
    EXPECT_TRUE(r.valuesAgree) << r.raw;
    EXPECT_NEAR(static_cast<double>(r.cpuNanos), cpu, c.tolerance * cpu)
        << r.samples << " samples; exact CPU time " << used.exact << " ns, ticked " << used.ticked;
  }
}

// At 100 Hz the process's interval timer samples every thread, and the kernel merges its expiries
// while one SIGPROF is pending: with 8 busy threads the signals had stood for 33-44 % of the CPU
// time. Whatever the number of cores, the profile adds up to the CPU time the threads used.
TEST_F(CpuRateTest, SamplesAddUpToTheCpuTimeOfEveryBusyThread) {
  for (const int threads : {8, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string name = std::to_string(threads) + "threads.pb.gz";
    ASSERT_TRUE(StartCpuProfile(ProfileFile(dir_ + "/" + name)));
    const CpuMark start;
    std::vector<std::thread> busy;
    for (int i = 0; i < threads; ++i) busy.emplace_back(CpuRateTestBurn, 250'000'000, CLOCK_THREAD_CPUTIME_ID);
    for (std::thread& t : busy) t.join();
    const CpuUsed used = start.Since();
    ASSERT_EQ(StopCpuProfile(), "");
    const Read r = ReadProfile(dir_, name);
    ASSERT_EQ(r.period, 10'000'000) << r.raw;
    EXPECT_TRUE(r.valuesAgree) << r.raw;
    const double cpu = used.For(r.period);
    EXPECT_NEAR(static_cast<double>(r.cpuNanos), cpu, 0.1 * cpu)
        << r.samples << " samples; exact CPU time " << used.exact << " ns, ticked " << used.ticked;
  }
}

TEST_F(CpuRateTest, RatesOutsideTheRangeAreRefusedAndChangeNothing) {
  ASSERT_TRUE(SetCpuProfileFrequency(kMaxCpuProfileFrequency));
  for (int hz : {0, -1, INT_MIN, kMaxCpuProfileFrequency + 1, INT_MAX}) EXPECT_FALSE(SetCpuProfileFrequency(hz)) << hz;
  ASSERT_TRUE(SetCpuProfileFrequency(1000));
  for (int hz : {0, 10001}) EXPECT_FALSE(SetCpuProfileFrequency(hz));
  std::string note;
  Profile("kept.pb.gz", 20'000'000, &note);
  const Read r = ReadProfile(dir_, "kept.pb.gz");
  EXPECT_EQ(r.period, note.find("interval timer") == std::string::npos ? 1'000'000 : 10'000'000) << r.raw;
}

__attribute__((noinline)) void CpuRateTestSleep(int64_t nanos) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += (until.tv_nsec + nanos) / 1'000'000'000;
  until.tv_nsec = (until.tv_nsec + nanos) % 1'000'000'000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Where perf_event_open is denied, a profile asked for at 1,000 Hz comes from the wall timer at
// that rate, or, where timer_create is denied too, from the interval timer at 100 Hz; either says
// so, in the note and in the file, and its samples add up to the CPU time, not the wall time: the
// profiled thread sleeps as long as it works.
TEST_F(CpuRateTest, DeniedPerfClockGivesTheWallTimerOrTheIntervalTimerAndSaysSo) {
  struct Case {
    bool timersToo;
    int64_t period;
    const char* note;
    const char* comment;
  };
  const Case cases[] = {
      {false, 1'000'000,
       "cpu profile: sampling at 1000 Hz with a wall-clock timer weighed by the thread's CPU time, not the perf clock "
       "(perf_event_open: operation not permitted)",
       "cpu clock: wall-clock timer of the profiling thread (timer_create CLOCK_MONOTONIC), 1000 Hz, samples weighed "
       "by the thread's CPU time (perf_event_open: operation not permitted)"},
      {true, 10'000'000,
       "cpu profile: sampling at 100 Hz, not the 1000 Hz asked, with the interval timer (perf_event_open: operation "
       "not permitted; timer_create: operation not permitted)",
       "cpu clock: interval timer (ITIMER_PROF), 100 Hz (1000 Hz asked; perf_event_open: operation not permitted; "
       "timer_create: operation not permitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string file = dir_ + "/denied.pb.gz";
    const std::string usedFile = dir_ + "/cpu";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!DenyPerfEventsForTest(c.timersToo)) _exit(3);
      if (!SetCpuProfileFrequency(1000)) _exit(4);
      if (!StartCpuProfile(ProfileFile(file))) _exit(4);
      const CpuMark start;  // the sampled stretch, as in Profile
      const std::string note = CpuProfileRateNote();
      CpuRateTestBurn(150'000'000);
      CpuRateTestSleep(150'000'000);
      CpuRateTestBurn(150'000'000);
      const CpuUsed used = start.Since();
      const std::string cpu = std::to_string(used.exact) + " " + std::to_string(used.ticked);
      const bool stopped = StopCpuProfile().empty();
      FILE* out = std::fopen(usedFile.c_str(), "w");
      if (out == nullptr || std::fputs(cpu.c_str(), out) < 0 || std::fclose(out) != 0) _exit(4);
      _exit(!stopped ? 5 : note == c.note ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "seccomp filters not allowed here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const Read r = ReadProfile(dir_, "denied.pb.gz");
    EXPECT_EQ(r.period, c.period) << r.raw;
    EXPECT_TRUE(r.valuesAgree) << r.raw;
    EXPECT_NE(r.comments.find(c.comment), std::string::npos) << r.comments;
    std::ifstream in(usedFile);
    CpuUsed used;
    ASSERT_TRUE(in >> used.exact >> used.ticked);
    const double cpu = used.For(r.period);
    // Samples times the period (valuesAgree) within 10 % of the CPU time on the timer's clock: at
    // 1,000 Hz, 90 % of the samples at least; the interval timer has a tenth as many.
    EXPECT_NEAR(static_cast<double>(r.cpuNanos), cpu, (c.timersToo ? 0.15 : 0.1) * cpu)
        << r.samples << " samples; exact CPU time " << used.exact << " ns, ticked " << used.ticked;
  }
}

}  // namespace
}  // namespace profile
