// The CPU profile: the sampler's stacks from start to stop, encoded into the file at stop.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include "profile/cpu_profile.h"
#include "profile/frame_table_setup.h"
#include "profile/profile.h"
#include "profile/sample/cpu_sampler.h"
#include "profile/sample/cpu_timer.h"
#include "support/clock.h"
#include "support/io.h"

namespace profile {
namespace {

// Leaked on purpose: a profile may be stopped during static destruction.
struct Session {
  std::mutex control;  // serialises Start and Stop
  bool running = false;
  bool sampling = false;  // false: the timer could not be set, and the profile has no samples
  ProfileFile file;
  pid_t owner = 0;  // the process that started the profile
  int64_t timeNanos = 0;
  std::chrono::steady_clock::time_point start;
  int64_t periodNanos = 1'000'000'000 / kDefaultCpuProfileFrequency;  // what the timer runs at
  std::string clock;                                                  // the profile's comment on it
  std::string rateNote;                                               // CpuProfileRateNote()
  bool toldModes = false;                                             // the samples have mode labels
  bool perfClock = false;
  rusage startUsage{};
};

Session& TheSession() {
  static Session* session = new Session;
  return *session;
}

std::atomic<int> g_frequency{kDefaultCpuProfileFrequency};

int64_t RoundedDiv(int64_t a, int64_t b) { return (a + b / 2) / b; }

// Why a clock was passed over: "perf_event_open: operation not permitted".
std::string Refusal(const char* call, int error) { return std::string(call) + ": " + ErrnoReason(error); }

// The clock's line in the profile; and, when it is not the perf clock the rate asked for, the note.
void DescribeClock(const CpuTimer& t, int frequency, std::string* clock, std::string* note) {
  const std::string hz = std::to_string(RoundedDiv(1'000'000'000, t.periodNanos)) + " Hz";
  note->clear();
  if (t.clock == CpuClock::kPerfTaskClock) {
    *clock = "cpu clock: perf task clock of the profiling thread, " + hz;
    if (t.userOnly) *clock += ", signalled from user code only (unprivileged)";
    if (t.toldModes) *clock += ", each sample labelled mode=user or mode=kernel";
    return;
  }
  std::string why = t.perfError != 0 ? Refusal("perf_event_open", t.perfError) : "";
  if (t.clock == CpuClock::kWallTimer) {
    *clock = "cpu clock: wall-clock timer of the profiling thread (timer_create CLOCK_MONOTONIC), " + hz +
             ", samples weighed by the thread's CPU time";
    if (why.empty()) return;
    *clock += " (" + why + ")";
    *note = "cpu profile: sampling at " + hz +
            " with a wall-clock timer weighed by the thread's CPU time, not the "
            "perf clock (" +
            why + ")";
    return;
  }
  *clock = "cpu clock: interval timer (ITIMER_PROF), " + hz;
  if (why.empty()) return;
  if (t.wallError != 0) why += "; " + Refusal("timer_create", t.wallError);
  if (t.wallResolutionNanos != 0) {
    why += "; CLOCK_MONOTONIC resolution " + std::to_string(t.wallResolutionNanos) + " ns";
  }
  *clock += " (" + std::to_string(frequency) + " Hz asked; " + why + ")";
  *note = "cpu profile: sampling at " + hz + ", not the " + std::to_string(frequency) +
          " Hz asked, with the interval timer (" + why + ")";
}

// Tenths as "12.3".
std::string Tenths(int64_t tenths) { return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10); }

int64_t Micros(const timeval& t) { return int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; }

// The comment on the kernel's share of the process's CPU time since `start`, as the kernel's own
// accounting has it: system time against user time, split by which the scheduler tick found
// running (about 4 ms a tick here), so a run of a few dozen ticks is told within some points only.
std::string KernelShare(const rusage& start, bool toldModes, bool perfClock) {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  const int64_t system = Micros(now.ru_stime) - Micros(start.ru_stime);
  const int64_t all = system + Micros(now.ru_utime) - Micros(start.ru_utime);
  std::string line = "kernel time: ";
  if (all <= 0) {
    line += "none accounted";
  } else {
    line += Tenths(RoundedDiv(1000 * system, all)) +
            " % of the process's CPU time in the profile (system time by the kernel's tick accounting, getrusage)";
  }
  if (toldModes) return line + "; each sample's own in its mode label";
  return line + (perfClock ? "; not told per sample (the perf clock's ring buffer could not be mapped)"
                           : "; not told per sample by this clock (the perf clock, above 100 Hz, labels each "
                             "sample mode=user or mode=kernel)");
}

// The comment on what sampling cost this profile, against the CPU time its samples stand for.
std::string SamplingCostLine(const SamplingCost& c, int64_t profiledNanos) {
  const auto nanos = static_cast<int64_t>(c.nanos);
  std::string line =
      "sampling cost: " + std::to_string(c.signals) + " signals, " + Tenths(RoundedDiv(nanos, 100'000)) + " ms";
  line += c.fromOverflow * 2 >= c.signals && c.signals != 0
              ? " from the clock's overflows to the handlers' ends"
              : " in the handlers (this clock does not tell when it fired: the kernel's delivery is not in it)";
  if (profiledNanos > 0)
    line += ", " + Tenths(RoundedDiv(1000 * nanos, profiledNanos)) + " % of the profile's CPU time";
  return line;
}

}  // namespace

ProfileData CpuProfileData(const StackCounts& counts, int64_t periodNanos, int64_t timeNanos, int64_t durationNanos,
                           int64_t dropped) {
  ProfileData data;
  data.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  data.periodType = {"cpu", "nanoseconds"};
  data.period = periodNanos;
  data.timeNanos = timeNanos;
  data.durationNanos = durationNanos;
  data.samples.reserve(counts.size());
  for (const auto& [key, n] : counts) {
    const std::vector<uintptr_t>& stack = key.stack;
    Sample s;
    s.stack.reserve(stack.size());
    for (size_t i = 0; i < stack.size(); ++i) s.stack.push_back(i == 0 ? stack[i] : stack[i] - 1);
    s.values = {n, n * periodNanos};
    const SampleTag tag = DecodeSampleTag(key.tag);
    if (tag.phase != nullptr) s.strLabels.push_back({kPhaseLabelKey, tag.phase});
    if (tag.mode != CpuMode::kUnknown)
      s.strLabels.push_back({kModeLabelKey, tag.mode == CpuMode::kUser ? "user" : "kernel"});
    data.samples.push_back(std::move(s));
  }
  std::sort(data.samples.begin(), data.samples.end(), [](const Sample& a, const Sample& b) {
    return std::tie(a.stack, a.strLabels) < std::tie(b.stack, b.strLabels);
  });
  if (dropped > 0) {
    data.samples.push_back({{}, {dropped, dropped * periodNanos}, {}, {}, kDroppedSamplesFrame});
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(dropped * periodNanos) / 1e9);
    data.comments.push_back("samples dropped: " + std::to_string(dropped) + " (" + seconds +
                            " s of CPU time), the stack collector full with " + std::to_string(counts.size()) +
                            " distinct stacks; counted under \"" + kDroppedSamplesFrame + "\"");
  }
  return data;
}

bool SetCpuProfileFrequency(int samplesPerSecond) {
  if (samplesPerSecond < 1 || samplesPerSecond > kMaxCpuProfileFrequency) return false;
  g_frequency.store(samplesPerSecond);
  return true;
}

namespace {

// A harness may start the program with SIGPROF blocked, which would leave the profile empty; the
// timers signal the starting thread (the interval timer: a thread that does not block it).
void UnblockSigprof() {
  sigset_t prof;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  pthread_sigmask(SIG_UNBLOCK, &prof, nullptr);
}

bool Start(ProfileFile* file) {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (s.running || !file->ok()) {
    file->RemoveIfCreated();  // a refused start leaves no trace
    return false;
  }
  PrepareFrameTable();
  UnblockSigprof();
  s.file = std::move(*file);
  s.owner = getpid();
  s.timeNanos = ClockNanos(CLOCK_REALTIME);
  s.start = std::chrono::steady_clock::now();
  // Without the timer the profile still runs and is written without samples: a reader opens it,
  // where an empty file is an error to every one.
  const int frequency = g_frequency.load();
  s.periodNanos = RoundedDiv(1'000'000'000, frequency);
  getrusage(RUSAGE_SELF, &s.startUsage);
  s.sampling = StartCpuSampling(s.periodNanos);
  const int startError = errno;
  s.clock.clear();
  s.rateNote.clear();
  s.toldModes = s.perfClock = false;
  if (s.sampling) {
    const CpuTimer timer = LastCpuTimer();
    s.periodNanos = timer.periodNanos;
    DescribeClock(timer, frequency, &s.clock, &s.rateNote);
    s.toldModes = timer.toldModes;
    s.perfClock = timer.clock == CpuClock::kPerfTaskClock;
  } else {
    const std::string why = "no profiling timer could be set: " + ErrnoReason(startError);
    s.clock = "cpu clock: none, no samples (" + why + ")";
    s.rateNote = "cpu profile: no samples (" + why + ")";
  }
  s.running = true;
  return true;
}

}  // namespace

bool StartCpuProfile(ProfileFile file) { return Start(&file); }

std::string CpuProfileRateNote() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  return s.rateNote;
}

std::string StopCpuProfile() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  if (!s.running) return "";
  s.running = false;
  if (getpid() != s.owner) {
    // A forked child has not got the parent's timer: leave the profile to the parent.
    if (s.sampling) StopCpuSampling(nullptr);
    s.file = ProfileFile();
    return "the CPU profile belongs to the parent process";
  }
  const auto end = std::chrono::steady_clock::now();
  CpuSamples samples;
  if (s.sampling) StopCpuSampling(&samples);
  const int64_t durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - s.start).count();
  ProfileData data =
      CpuProfileData(samples.stacks, s.periodNanos, s.timeNanos, durationNanos, static_cast<int64_t>(samples.dropped));
  if (!s.clock.empty()) data.comments.insert(data.comments.begin(), s.clock);
  if (s.sampling) {
    data.comments.push_back(KernelShare(s.startUsage, s.toldModes, s.perfClock));
    int64_t profiled = 0;
    for (const Sample& sample : data.samples) profiled += sample.values[1];
    data.comments.push_back(SamplingCostLine(LastSamplingCost(), profiled));
  }
  const std::string bytes = EncodeProfile(data);
  return std::exchange(s.file, ProfileFile()).Write(bytes);
}

bool CpuProfileRunning() {
  Session& s = TheSession();
  std::lock_guard lock(s.control);
  return s.running;
}

}  // namespace profile
