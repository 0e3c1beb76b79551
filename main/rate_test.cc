// CPUPROFILE_FREQUENCY: the parser's cases, and the program with good, bad and refused rates.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/options.h"
#include "testing/deny_syscalls.h"
#include "testing/logger_lines.h"
#include "testing/run_program.h"

namespace fs = std::filesystem;

namespace {

TEST(CpuProfileFrequency, ParsesWholeNumbersFromOneToTheMaximum) {
  struct Case {
    const char* value;  // null: unset
    int hz;             // 0: an error
  };
  const Case cases[] = {
      {nullptr, 100}, {"", 100},  // unset or empty: the default
      {"1", 1},       {"100", 100}, {"250", 250},  {"1000", 1000}, {"10000", 10000},
      {"007", 7},  // leading zeros are still decimal
      {"0", 0},       {"00", 0},    {"-5", 0},     {"10001", 0},   {"99999999999999999999999", 0},
      {"abc", 0},     {"1e3", 0},   {"1000.0", 0}, {"0x10", 0},    {"+100", 0},
      {" 100", 0},    {"100 ", 0},  {"100hz", 0},  {"-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    int hz = 100;
    const std::string error = ParseCpuProfileFrequency(c.value, hz);
    if (c.hz != 0) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(hz, c.hz);
    } else {
      EXPECT_EQ(error, std::string("invalid value \"") + c.value +
                           "\" for CPUPROFILE_FREQUENCY: want samples per second, a whole number from 1 to 10000");
      EXPECT_EQ(hz, 100) << "left as it was";
    }
  }
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

enum class Deny { kNothing, kPerf, kPerfAndTimers };

// Runs the program in `dir` with CPUPROFILE_FREQUENCY set to `rate` (null: unset); `deny` makes
// perf_event_open, and timer_create, fail there as a container's seccomp profile does. Exit
// status 125: the filter could not be installed.
Outcome RunProgram(const std::vector<std::string>& args, const fs::path& dir, const char* rate,
                   Deny deny = Deny::kNothing) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int out = open("../stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("../stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (rate != nullptr)
      setenv("CPUPROFILE_FREQUENCY", rate, 1);
    else
      unsetenv("CPUPROFILE_FREQUENCY");
    if (deny != Deny::kNothing && !profile::DenyPerfEventsForTest(deny == Deny::kPerfAndTimers)) _exit(125);
    profile::ExecProgram(LOOPBENCH_EXE, args);
    _exit(127);
  }
  Outcome o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = Slurp(dir / "../stdout");
  o.err = Slurp(dir / "../stderr");
  return o;
}

// The period the independent decoder reads from a profile ("...; period N").
long long Period(const fs::path& profile) {
  const std::string command = std::string("python3 ") + CHECK_PPROF_FILE + " " + profile.string() + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buf[512];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (p != nullptr) pclose(p);
  const std::string key = "; period ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  const char* digits = text.c_str() + at + key.size();
  char* end = nullptr;
  const long long period = std::strtoll(digits, &end, 10);
  return end == digits ? -1 : period;
}

class RateProgram : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rate_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    dir_ = top_ / "run";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(top_); }
  fs::path top_, dir_;
};

// Every bad value ends the program before any work: status 2, one line, no file.
TEST_F(RateProgram, InvalidRateExitsWithOneLineAndNoFile) {
  for (const char* rate : {"abc", "0", "-1", "10001", "1.5"}) {
    SCOPED_TRACE(rate);
    const Outcome o = RunProgram({}, dir_, rate);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("invalid value \"") + rate +
                         "\" for CPUPROFILE_FREQUENCY: want samples per second, a whole number from 1 to 10000\n");
    EXPECT_TRUE(fs::is_empty(dir_)) << "a file was written";
  }
  // Also with both profiles off, and with an option error first in line.
  EXPECT_EQ(RunProgram({"-cpuprofile=", "-memprofile="}, dir_, "x").status, 2);
  const Outcome both = RunProgram({"-nosuchflag"}, dir_, "x");
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("flag provided but not defined: -nosuchflag"), std::string::npos) << both.err;
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RateProgram, ProfilePeriodFollowsTheRate) {
  for (const char* rate : {static_cast<const char*>(nullptr), "", "100"}) {  // the default
    const Outcome o = RunProgram({}, dir_, rate);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Period(dir_ / "cpu.pprof"), 10'000'000);
  }
  const Outcome o = RunProgram({}, dir_, "1000");
  ASSERT_EQ(o.status, 0) << o.err;
  if (o.err.empty()) {
    EXPECT_EQ(Period(dir_ / "cpu.pprof"), 1'000'000);
  } else {  // this machine refuses perf events: the fallback's line and period
    const bool interval = o.err.find("sampling at 100 Hz") != std::string::npos;
    EXPECT_TRUE(interval || o.err.find("sampling at 1000 Hz with a wall-clock timer") != std::string::npos) << o.err;
    EXPECT_EQ(Period(dir_ / "cpu.pprof"), interval ? 10'000'000 : 1'000'000);
  }
}

// The run goes on at the rate asked with the wall timer, or, where timer_create is refused too, at
// 100 Hz with the interval timer, and says so in one logger line.
TEST_F(RateProgram, RefusedPerfClockSamplesWithTheNextClockAndSaysSo) {
  struct Case {
    bool timersToo;
    const char* line;
    long long period;
  };
  const Case cases[] = {
      {false,
       "sampling at 5000 Hz with a wall-clock timer weighed by the thread's CPU time, not the perf clock "
       "(perf_event_open: operation not permitted)",
       200'000},
      {true,
       "sampling at 100 Hz, not the 5000 Hz asked, with the interval timer (perf_event_open: operation not "
       "permitted; timer_create: operation not permitted)",
       10'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const Outcome o = RunProgram({}, dir_, "5000", c.timersToo ? Deny::kPerfAndTimers : Deny::kPerf);
    if (o.status == 125) GTEST_SKIP() << "seccomp filters not allowed here";
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Unstamped(o.err), std::string("YYYY/MM/DD HH:MM:SS cpu profile: ") + c.line + "\n");
    EXPECT_EQ(Period(dir_ / "cpu.pprof"), c.period);
    EXPECT_TRUE(fs::exists(dir_ / "mem.prof"));
  }
}

}  // namespace
