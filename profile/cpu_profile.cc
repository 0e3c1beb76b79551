// The CPU profile: the sampler's stacks from start to stop, encoded into the file at stop.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "profile/pprof/gzip_output.h"
#include "profile/profile.h"
#include "profile/profile_data.h"
#include "profile/sample/cpu_sampler.h"
#include "profile/symbolize/frame_table.h"

namespace profile {
namespace {

int64_t WallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Leaked on purpose: a profile may be stopped during static destruction.
struct Session {
  std::mutex control;  // serialises Start and Stop
  bool running = false;
  bool sampling = false;  // false: the timer could not be set, and the profile has no samples
  int fd = -1;            // -1: the profile replaces `path`
  std::string path;
  pid_t owner = 0;  // the process that started the profile
  int64_t timeNanos = 0;
  std::chrono::steady_clock::time_point start;
};

Session& TheSession() {
  static Session* session = new Session;
  return *session;
}

}  // namespace

ProfileData CpuProfileData(const StackCounts& counts, int64_t timeNanos, int64_t durationNanos) {
  ProfileData data;
  data.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  data.periodType = {"cpu", "nanoseconds"};
  data.period = kCpuPeriodNanos;
  data.timeNanos = timeNanos;
  data.durationNanos = durationNanos;
  data.samples.reserve(counts.size());
  for (const auto& [stack, n] : counts) {
    Sample s;
    s.stack.reserve(stack.size());
    for (size_t i = 0; i < stack.size(); ++i) s.stack.push_back(i == 0 ? stack[i] : stack[i] - 1);
    s.values = {n, n * kCpuPeriodNanos};
    data.samples.push_back(std::move(s));
  }
  std::sort(data.samples.begin(), data.samples.end(),
            [](const Sample& a, const Sample& b) { return a.stack < b.stack; });
  return data;
}

namespace {

// A SIGPROF sent by another process would end the run under the default action, also once the
// profile has stopped, when the sampler puts back the action it found: it finds "ignore" instead.
// Any other action the program set stays its own.
void IgnoreStraySigprof() {
  struct sigaction current {};
  if (sigaction(SIGPROF, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPROF, &ignore, nullptr);
}

// The frame table is read from the executable's file by its path: now, while the file is surely
// the one running and descriptors are free, not when the profile is written.
void MapFrameTableNow() {
  uint64_t bias = 0;
  ExecutableFrameTable(&bias);
}

bool Start(int fd, const std::string& path) {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (s.running) return false;
  MapFrameTableNow();
  IgnoreStraySigprof();
  s.fd = fd;
  s.path = path;
  s.owner = getpid();
  s.timeNanos = WallNanos();
  s.start = std::chrono::steady_clock::now();
  // Without the timer the profile still runs and is written without samples: a reader opens it,
  // where an empty file is an error to every one.
  s.sampling = StartCpuSampling();
  s.running = true;
  return true;
}

}  // namespace

bool StartCpuProfile(int fd) { return Start(fd, ""); }
bool StartCpuProfile(const std::string& path) { return Start(-1, path); }

std::string StopCpuProfile() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (!s.running) return "";
  s.running = false;
  if (getpid() != s.owner) {
    // A forked child has not got the parent's timer: leave the profile to the parent.
    if (s.sampling) StopCpuSampling(nullptr);
    return "the CPU profile belongs to the parent process";
  }
  const auto end = std::chrono::steady_clock::now();
  StackCounts counts;
  if (s.sampling) StopCpuSampling(&counts);
  const int64_t durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - s.start).count();
  const std::string bytes = EncodeProfile(CpuProfileData(counts, s.timeNanos, durationNanos));
  return s.fd >= 0 ? WriteGzip(s.fd, bytes) : ReplaceWithGzip(s.path, bytes);
}

bool CpuProfileRunning() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  return s.running;
}

}  // namespace profile
