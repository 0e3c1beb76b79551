/*
 * Burns a known amount of CPU time under the profiler and checks what comes out. The first test
 * writes a profile to a temporary file, has `go tool pprof` print it, parses that text and
 * compares sample counts, stacks and duration with clocks read around the burn. The second needs
 * no Go: it profiles into a device that refuses writes and checks the error text, the running
 * state and the SIGPROF handler left behind. Both put their load through CpuProfilerTestCaller,
 * whose name the first looks for in the stacks.
 */
#include "profile/cpu_profiler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// External names, so that pprof shows them plainly. noinline and the work after each call keep
// both frames on the stack.
volatile double cpuProfilerTestSink;

// Reads the clock once per million iterations, so it overshoots by up to one batch. Returning x
// keeps the arithmetic from being optimized away.
__attribute__((noinline)) double CpuProfilerTestBurn(int64_t cpuNanos) {
  timespec t0{}, t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  double x = 1.0;
  for (;;) {
    for (int i = 0; i < 1'000'000; ++i) x = x * 1.0000001 + 1e-9;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    // The nanosecond difference may be negative and still add up: from 1.9 s to 2.1 s is
    // 1,000,000,000 - 800,000,000 = 200,000,000.
    if ((t.tv_sec - t0.tv_sec) * 1'000'000'000 + (t.tv_nsec - t0.tv_nsec) >= cpuNanos) return x;
  }
}

__attribute__((noinline)) void CpuProfilerTestCaller(int64_t cpuNanos) {
  cpuProfilerTestSink = CpuProfilerTestBurn(cpuNanos);
  cpuProfilerTestSink = cpuProfilerTestSink + 1;
}

#if defined(__SANITIZE_THREAD__)
#define CPU_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CPU_TEST_TSAN 1
#endif
#endif

namespace profile {
namespace {

int64_t Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers add 2>&1 to get error messages into the text their assertions print.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

struct RawSample {
  int64_t count = 0;
  int64_t cpu = 0;
  std::vector<int> locations;
};

// The parts of `go tool pprof -raw` output the test looks at.
struct RawProfile {
  std::string periodType, period, sampleTypes;
  std::vector<RawSample> samples;
  std::map<int, std::string> locations;  // id -> its lines (inlined frames included)
};

// A section title switches the state and the lines after it are read accordingly; the line right
// after "Samples:" names the sample types.
RawProfile ParseRaw(const std::string& text) {
  RawProfile p;
  enum { kHeader, kTypes, kSamples, kLocations, kDone } part = kHeader;
  int location = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PeriodType: ", 0) == 0) p.periodType = line.substr(12);
    if (line.rfind("Period: ", 0) == 0) p.period = line.substr(8);
    if (line == "Samples:") { part = kTypes; continue; }
    if (line == "Locations") { part = kLocations; continue; }
    if (line == "Mappings") part = kDone;
    if (part == kTypes) {
      p.sampleTypes = line;
      part = kSamples;
    } else if (part == kSamples) {
      std::istringstream s(line);
      RawSample r;
      char colon = 0;
      // "3 30000000: 5 7" reads as count 3, cpu 30000000, locations 5 and 7; lines of another
      // shape, such as labels, are skipped.
      if (!(s >> r.count >> r.cpu >> colon) || colon != ':') continue;
      for (int id; s >> id;) r.locations.push_back(id);
      p.samples.push_back(r);
    } else if (part == kLocations) {
      std::istringstream s(line);
      // Only a line starting with "id:" opens a new location; one without it continues the
      // previous location, as for inlined frames.
      if (int id; s >> id && s.peek() == ':') location = id;
      p.locations[location] += line + "\n";
    }
  }
  return p;
}

// Seconds in the "Duration: 1.02s," header of `go tool pprof -top`; -1 if absent.
double TopDurationSeconds(const std::string& text) {
  const size_t at = text.find("Duration: ");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const double v = std::strtod(text.c_str() + at + 10, &end);
  // "ms" must be tested before 'm', or 20ms would be taken for 20 minutes.
  if (std::string(end, 2) == "ms") return v / 1000;
  if (*end == 's') return v;
  if (*end == 'm') return v * 60;
  return -1;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, hence the writable string; an empty path_ marks failure.
    std::string pattern = testing::TempDir() + "cpu_profiler_testXXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CpuProfilerTest, SamplesTrueToCpuTimeWithStacksThroughTheCallers) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/cpu.pb.gz";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);

  // Both clocks are read again before StopCpuProfile, so writing the profile does not count.
  const int64_t wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  ASSERT_TRUE(StartCpuProfile(fd));
  CpuProfilerTestCaller(1'000'000'000);
  const int64_t wall = Now(CLOCK_MONOTONIC) - wall0, cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  ASSERT_EQ(StopCpuProfile(), "");
  close(fd);

  // Go's cache and home lie in the temporary directory and are removed with it.
  const std::string go = "env HOME=" + dir.path() + " GOCACHE=" + dir.path() + "/gocache go tool pprof ";
  const std::string raw = RunCommand(go + "-raw " + file + " 2>&1");
  const RawProfile p = ParseRaw(raw);
  EXPECT_EQ(p.periodType, "cpu nanoseconds") << raw;
  EXPECT_EQ(p.period, "10000000");
  EXPECT_EQ(p.sampleTypes, "samples/count cpu/nanoseconds");

  int64_t total = 0, throughCaller = 0;
  for (const RawSample& s : p.samples) {
    EXPECT_EQ(s.cpu, s.count * 10'000'000);
    total += s.count;
    const bool reaches = std::any_of(s.locations.begin(), s.locations.end(), [&](int id) {
      auto it = p.locations.find(id);
      return it != p.locations.end() && it->second.find("CpuProfilerTestCaller") != std::string::npos;
    });
    if (reaches) throughCaller += s.count;
  }
  // The timer counts CPU time, which equals wall time only on an idle machine.
  const double expected = static_cast<double>(cpu) / 10'000'000;
  // One second of CPU time should give about 100 samples, give or take 15.
  EXPECT_NEAR(static_cast<double>(total), expected, 0.15 * expected) << raw;
#ifndef CPU_TEST_TSAN
  // ThreadSanitizer delays the handler to its next interceptor, where the interrupted frames are
  // gone; only the leaf (from the saved context) is kept there.
  EXPECT_GE(static_cast<double>(throughCaller), 0.98 * static_cast<double>(total)) << raw;
#endif

  const std::string top = RunCommand(go + "-top " + file + " 2>&1");
  EXPECT_NEAR(TopDurationSeconds(top), wall / 1e9, 0.05 * wall / 1e9 + 0.02) << top;
}

// Compares the handler and how it is called; the mask and other flags are left out.
bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_sigaction == b.sa_sigaction && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

void OtherProfHandler(int, siginfo_t*, void*) {}

TEST(CpuProfilerTest, RunsOnceAtATimeRestoresTheHandlerAndReportsWriteFailure) {
  struct sigaction mine {}, before {}, after {};
  mine.sa_sigaction = OtherProfHandler;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &mine, &before), 0);

  EXPECT_EQ(StopCpuProfile(), "") << "nothing running";
  // /dev/full opens normally but fails writes with ENOSPC, so the error appears only when the
  // profile is written.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // The second round shows that a failed write does not block the next start.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(StartCpuProfile(full)) << "round " << round;
    EXPECT_TRUE(CpuProfileRunning());
    EXPECT_FALSE(StartCpuProfile(full));
    CpuProfilerTestCaller(50'000'000);
    std::string reason = StopCpuProfile();
    // Lowercased so that the check accepts either capitalization; tolower needs an unsigned char
    // value, as negative ones are undefined.
    std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(reason.find("no space left on device"), std::string::npos) << reason;
    EXPECT_FALSE(CpuProfileRunning());
    ASSERT_EQ(sigaction(SIGPROF, nullptr, &after), 0);
    EXPECT_TRUE(SameAction(after, mine));
  }
  close(full);
  sigaction(SIGPROF, &before, nullptr);
}

}  // namespace
}  // namespace profile
