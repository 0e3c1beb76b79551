// The CPU profile: the sampler's stacks from start to stop, encoded into the file at stop.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "profile/pprof/gzip_output.h"
#include "profile/profile.h"
#include "profile/profile_data.h"
#include "profile/sample/cpu_sampler.h"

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
  int fd = -1;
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

bool StartCpuProfile(int fd) {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (s.running) return false;
  s.fd = fd;
  s.owner = getpid();
  s.timeNanos = WallNanos();
  s.start = std::chrono::steady_clock::now();
  if (!StartCpuSampling()) return false;
  s.running = true;
  return true;
}

std::string StopCpuProfile() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (!s.running) return "";
  s.running = false;
  if (getpid() != s.owner) {
    // A forked child has not got the parent's timer: leave the profile to the parent.
    StopCpuSampling(nullptr);
    return "the CPU profile belongs to the parent process";
  }
  const auto end = std::chrono::steady_clock::now();
  StackCounts counts;
  StopCpuSampling(&counts);
  const int64_t durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - s.start).count();
  return WriteGzip(s.fd, EncodeProfile(CpuProfileData(counts, s.timeNanos, durationNanos)));
}

bool CpuProfileRunning() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  return s.running;
}

}  // namespace profile
