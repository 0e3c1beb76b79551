#include "profile/cpu_profile.h"
#include "profile/profile.h"
#include "profile/sample/cpu_sampler.h"
#include "support/sanitizers.h"
#include "testing/cpu_clocks.h"
#include "testing/temp_files.h"
#include "testing/test_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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
volatile double g_cpuProfilerTestSink;

__attribute__((noinline)) double CpuProfilerTestBurn(int64_t cpuNanos) {
  timespec t0{}, t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  double x = 1.0;
  for (;;) {
    for (int i = 0; i < 1'000'000; ++i) x = x * 1.0000001 + 1e-9;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    if ((t.tv_sec - t0.tv_sec) * 1'000'000'000 + (t.tv_nsec - t0.tv_nsec) >= cpuNanos) return x;
  }
}

__attribute__((noinline)) void CpuProfilerTestCaller(int64_t cpuNanos) {
  g_cpuProfilerTestSink = CpuProfilerTestBurn(cpuNanos);
  g_cpuProfilerTestSink = g_cpuProfilerTestSink + 1;
}

__attribute__((noinline)) void CpuProfilerTestShortCaller(int64_t cpuNanos) {
  g_cpuProfilerTestSink = CpuProfilerTestBurn(cpuNanos);
  g_cpuProfilerTestSink = g_cpuProfilerTestSink + 2;
}

namespace profile {
namespace {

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

RawProfile ParseRaw(const std::string& text) {
  RawProfile p;
  enum { kHeader, kTypes, kSamples, kLocations, kDone } part = kHeader;
  int location = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PeriodType: ", 0) == 0) p.periodType = line.substr(12);
    if (line.rfind("Period: ", 0) == 0) p.period = line.substr(8);
    if (line == "Samples:") {
      part = kTypes;
      continue;
    }
    if (line == "Locations") {
      part = kLocations;
      continue;
    }
    if (line == "Mappings") part = kDone;
    if (part == kTypes) {
      p.sampleTypes = line;
      part = kSamples;
    } else if (part == kSamples) {
      std::istringstream s(line);
      RawSample r;
      char colon = 0;
      if (!(s >> r.count >> r.cpu >> colon) || colon != ':') continue;
      for (int id; s >> id;) r.locations.push_back(id);
      p.samples.push_back(r);
    } else if (part == kLocations) {
      std::istringstream s(line);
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
  if (std::string(end, 2) == "ms") return v / 1000;
  if (*end == 's') return v;
  if (*end == 'm') return v * 60;
  return -1;
}

struct Profiled {
  int64_t cpuNanos = 0, wallNanos = 0;
  std::string raw, top;  // `go tool pprof -raw` and `-top` output
  RawProfile parsed;
};

// Profiles `caller`'s CPU burn of `cpuNanos` into dir/name and reads the profile back with pprof.
Profiled ProfileBurn(const std::string& dir, const std::string& name, void (*caller)(int64_t), int64_t cpuNanos) {
  Profiled r;
  const std::string file = dir + "/" + name;
  // The CPU time the interval timer counts: the tick's accounting (ProcessProfClock).
  const int64_t wall0 = ClockNanos(CLOCK_MONOTONIC), cpu0 = ClockNanos(ProcessProfClock());
  EXPECT_TRUE(StartCpuProfile(ProfileFile(file)));
  caller(cpuNanos);
  r.wallNanos = ClockNanos(CLOCK_MONOTONIC) - wall0;
  r.cpuNanos = ClockNanos(ProcessProfClock()) - cpu0;
  EXPECT_EQ(StopCpuProfile(), "");

  const std::string go = "env HOME=" + dir + " GOCACHE=" + dir + "/gocache go tool pprof ";
  r.raw = RunCommand(go + "-raw " + file + " 2>&1");
  r.top = RunCommand(go + "-top " + file + " 2>&1");
  r.parsed = ParseRaw(r.raw);
  return r;
}

struct Tally {
  int64_t total = 0;
  int64_t unwound = 0;  // leaf in the burn, and the stack reaches `caller`
};

Tally CountSamples(const RawProfile& p, const char* caller) {
  auto mentions = [&](int location, const char* name) {
    auto it = p.locations.find(location);
    return it != p.locations.end() && it->second.find(name) != std::string::npos;
  };
  Tally t;
  for (const RawSample& s : p.samples) {
    EXPECT_EQ(s.cpu, s.count * 10'000'000);
    t.total += s.count;
    const bool leafInBurn = !s.locations.empty() && mentions(s.locations[0], "CpuProfilerTestBurn");
    const bool reachesCaller =
        std::any_of(s.locations.begin(), s.locations.end(), [&](int id) { return mentions(id, caller); });
    if (leafInBurn && reachesCaller) t.unwound += s.count;
  }
  return t;
}

// ThreadSanitizer delays the handler to its next interceptor, where the interrupted frames are
// gone; only the leaf (from the saved context) is kept there.
#if LOOPBENCH_TSAN
constexpr bool kFullStacks = false;
#else
constexpr bool kFullStacks = true;
#endif

TEST(CpuProfilerTest, SamplesTrueToCpuTimeWithStacksThroughTheCallers) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());

  const Profiled r = ProfileBurn(dir.path(), "long.pb.gz", CpuProfilerTestCaller, 1'000'000'000);
  EXPECT_EQ(r.parsed.periodType, "cpu nanoseconds") << r.raw;
  EXPECT_EQ(r.parsed.period, "10000000");
  EXPECT_EQ(r.parsed.sampleTypes, "samples/count cpu/nanoseconds");
  const Tally t = CountSamples(r.parsed, "CpuProfilerTestCaller");
  // The timer counts CPU time, which equals wall time only on an idle machine.
  const double expected = static_cast<double>(r.cpuNanos) / 10'000'000;
  EXPECT_NEAR(static_cast<double>(t.total), expected, 0.15 * expected) << r.raw;
  if (kFullStacks) {
    EXPECT_GE(static_cast<double>(t.unwound), 0.98 * static_cast<double>(t.total)) << r.raw;
  }
  const double wallSeconds = static_cast<double>(r.wallNanos) / 1e9;
  EXPECT_NEAR(TopDurationSeconds(r.top), wallSeconds, 0.05 * wallSeconds + 0.02) << r.top;

  // None of the first profile's samples may carry over into the next (they would not pass
  // ShortCaller).
  const Profiled s = ProfileBurn(dir.path(), "short.pb.gz", CpuProfilerTestShortCaller, 50'000'000);
  const Tally u = CountSamples(s.parsed, "CpuProfilerTestShortCaller");
  EXPECT_GE(u.total, 1) << s.raw;
  EXPECT_LE(u.total, 10) << s.raw;
  if (kFullStacks) {
    EXPECT_EQ(u.unwound, u.total) << s.raw;
  }
}

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_sigaction == b.sa_sigaction && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

void OtherProfHandler(int, siginfo_t*, void*) {}

TEST(CpuProfilerTest, RunsOnceAtATimeRestoresTheHandlerAndReportsWriteFailure) {
  struct sigaction mine{}, before{}, after{};
  mine.sa_sigaction = OtherProfHandler;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &mine, &before), 0);

  EXPECT_EQ(StopCpuProfile(), "") << "nothing running";
  TempDir dir;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(StartCpuProfile(ProfileFile("/dev/full"))) << "round " << round;
    EXPECT_TRUE(CpuProfileRunning());
    // Refused while one runs, and a file the refused start's ProfileFile made is removed again.
    EXPECT_FALSE(StartCpuProfile(ProfileFile("/dev/full")));
    EXPECT_FALSE(StartCpuProfile(ProfileFile(dir.File("second"))));
    EXPECT_FALSE(std::filesystem::exists(dir.File("second")));
    CpuProfilerTestCaller(50'000'000);
    EXPECT_EQ(StopCpuProfile(), "write /dev/full: no space left on device");
    EXPECT_FALSE(CpuProfileRunning());
    ASSERT_EQ(sigaction(SIGPROF, nullptr, &after), 0);
    EXPECT_TRUE(SameAction(after, mine));
  }
  // A file that is not open is no start either.
  EXPECT_FALSE(StartCpuProfile(ProfileFile()));
  EXPECT_FALSE(StartCpuProfile(ProfileFile(dir.File("missing/cpu.pprof"))));
  EXPECT_FALSE(CpuProfileRunning());
  EXPECT_EQ(StopCpuProfile(), "");
  sigaction(SIGPROF, &before, nullptr);
}

TEST(CpuProfilerTest, ForkedChildLeavesTheProfileToTheParent) {
  ASSERT_TRUE(StartCpuProfile(ProfileFile("/dev/null")));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's timer does not run here: stopping must neither hang nor write.
    const bool refused = !StopCpuProfile().empty() && !CpuProfileRunning();
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(CpuProfileRunning());
  EXPECT_EQ(StopCpuProfile(), "");
}

TEST(CpuProfileDataTest, WritesCpuTypesAndCallerAddressesMinusOne) {
  const StackCounts counts{{{0x500, 0x400, 0x300}, 3}, {{0x200}, 1}};
  const ProfileData d = CpuProfileData(counts, 10'000'000, 1'700'000'000'000'000'000, 1'234'000'000);

  ASSERT_EQ(d.sampleTypes.size(), 2u);
  EXPECT_EQ(d.sampleTypes[0].type + "/" + d.sampleTypes[0].unit, "samples/count");
  EXPECT_EQ(d.sampleTypes[1].type + "/" + d.sampleTypes[1].unit, "cpu/nanoseconds");
  EXPECT_EQ(d.periodType.type + "/" + d.periodType.unit, "cpu/nanoseconds");
  EXPECT_EQ(d.period, 10'000'000);
  EXPECT_EQ(d.timeNanos, 1'700'000'000'000'000'000);
  EXPECT_EQ(d.durationNanos, 1'234'000'000);

  ASSERT_EQ(d.samples.size(), 2u);
  EXPECT_EQ(d.samples[0].stack, (std::vector<uintptr_t>{0x200}));
  EXPECT_EQ(d.samples[0].values, (std::vector<int64_t>{1, 10'000'000}));
  EXPECT_EQ(d.samples[1].stack, (std::vector<uintptr_t>{0x500, 0x3ff, 0x2ff}));
  EXPECT_EQ(d.samples[1].values, (std::vector<int64_t>{3, 30'000'000}));
}

// Samples the collector had no room for are a sample of their own under a frame that says so,
// with their count and CPU time, and the comment says it too; without any, neither appears.
TEST(CpuProfileDataTest, DroppedSamplesGetAFrameAndACommentOfTheirOwn) {
  const StackCounts counts{{{0x500, 0x400}, 3}, {{0x200}, 1}};
  ProfileData d = CpuProfileData(counts, 1'000'000, 1, 2, 1234);
  ASSERT_EQ(d.samples.size(), 3u);
  EXPECT_EQ(d.samples[0].frameName, "");
  EXPECT_EQ(d.samples[1].frameName, "");
  EXPECT_TRUE(d.samples[2].stack.empty());
  EXPECT_EQ(d.samples[2].frameName, "(samples dropped: the stack collector was full)");
  EXPECT_EQ(d.samples[2].values, (std::vector<int64_t>{1234, 1'234'000'000}));
  EXPECT_EQ(d.comments, (std::vector<std::string>{"samples dropped: 1234 (1.234 s of CPU time), the stack collector "
                                                  "full with 2 distinct stacks; counted under \"(samples dropped: "
                                                  "the stack collector was full)\""}));

  d = CpuProfileData(counts, 1'000'000, 1, 2, 0);
  EXPECT_EQ(d.samples.size(), 2u);
  EXPECT_TRUE(d.comments.empty());
}

// The tag's phase and mode become labels, the same stack in two phases two samples; no label
// where the tag has none, and no mode where the clock did not tell it.
TEST(CpuProfileDataTest, LabelsSamplesWithTheirPhaseAndMode) {
  static constexpr char kWarm[] = "warm-up", kKept[] = "kept-run";
  const std::vector<uintptr_t> a{0x500, 0x400};
  const StackCounts counts{{{a, EncodeSampleTag({kWarm, CpuMode::kUser})}, 4},
                           {{a, EncodeSampleTag({kWarm, CpuMode::kKernel})}, 2},
                           {{a, EncodeSampleTag({kKept, CpuMode::kUnknown})}, 1},
                           {{a, EncodeSampleTag({})}, 3}};
  const ProfileData d = CpuProfileData(counts, 1'000'000, 1, 1);
  std::map<std::vector<StrLabel>, int64_t> samples;
  for (const Sample& s : d.samples) {
    EXPECT_EQ(s.stack, (std::vector<uintptr_t>{0x500, 0x3ff}));
    samples[s.strLabels] += s.values[0];
  }
  using Labels = std::vector<StrLabel>;
  EXPECT_EQ(samples, (std::map<Labels, int64_t>{{Labels{{"phase", kWarm}, {"mode", "user"}}, 4},
                                                {Labels{{"phase", kWarm}, {"mode", "kernel"}}, 2},
                                                {Labels{{"phase", kKept}}, 1},
                                                {Labels{}, 3}}));
}

}  // namespace
}  // namespace profile
