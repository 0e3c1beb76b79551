// The benchmark: a small start graph run through the loop finder many times, then the large
// benchmark graph, one kept run over it, and then either a heap profile or fifty more runs.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "main/exit.h"
#include "main/memory.h"
#include "main/options.h"
#include "main/profiles.h"
#include "profile/profile.h"
#include "support/fatal.h"
#include "workload/run.h"

namespace {

// bench/kept_run is this program built to stop after the kept run. With both profiles off it
// takes the default options' steps in the same code: the baseline that prices the profiles.
#ifdef LOOPBENCH_STOP_AFTER_KEPT_RUN
constexpr bool kStopAfterKeptRun = true;
#else
constexpr bool kStopAfterKeptRun = false;
#endif

// bench/phase_times is kept_run that also reports the thread's CPU time at each step, on standard
// error when the run ends (see bench/phases.py): the profiles' parts priced within one process, where
// whole runs differ by more than the parts from one run to the next. The thread's clock: the
// process's is as coarse as a scheduler tick while the CPU profile's interval timer runs.
#ifdef LOOPBENCH_PHASE_TIMES
class PhaseTimes {
 public:
  PhaseTimes() { Mark("before"); }
  void Mark(const char* name) {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    if (count_ < kMax) marks_[count_++] = {name, t.tv_sec * 1e3 + t.tv_nsec / 1e6};
  }
  ~PhaseTimes() {
    for (int i = 0; i < count_; ++i) {
      std::fprintf(stderr, "phase %s %.3f\n", marks_[i].name, marks_[i].ms - (i > 0 ? marks_[i - 1].ms : 0.0));
    }
  }

 private:
  static constexpr int kMax = 8;
  struct Stamp {
    const char* name;
    double ms;
  } marks_[kMax]{};
  int count_ = 0;
};
#else
struct PhaseTimes {
  void Mark(const char*) {}
};
#endif

// bench/phase_cpu is the program that also reports the thread's CPU time in each of the workload's
// phases (the profiles' phase labels), summed over the run, on standard error when the run ends:
// what a profile's phase shares are held against.
#ifdef LOOPBENCH_WORKLOAD_PHASE_CPU
class WorkloadPhaseTimes {
 public:
  WorkloadPhaseTimes() { g_phaseObserver = &Enter; }
  ~WorkloadPhaseTimes() {
    Enter(nullptr);
    for (int i = 0; i < count_; ++i) std::fprintf(stderr, "phase-cpu %s %.3f\n", phases_[i].name, phases_[i].ms);
  }

 private:
  static void Enter(const char* phase) {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    const double now = t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    if (current_ != nullptr) Find(current_)->ms += now - since_;
    current_ = phase;
    since_ = now;
  }
  struct Phase {
    const char* name;
    double ms;
  };
  static Phase* Find(const char* name) {
    for (int i = 0; i < count_; ++i) {
      if (phases_[i].name == name) return &phases_[i];
    }
    phases_[count_] = {name, 0};
    return &phases_[count_++];
  }
  static constexpr int kMax = 16;  // the workload has seven
  static inline Phase phases_[kMax]{};
  static inline int count_ = 0;
  static inline const char* current_ = nullptr;
  static inline double since_ = 0;
};
#else
struct WorkloadPhaseTimes {};
#endif

// What a caller may leave behind. Descriptors 0-2 closed would go to the first files opened, a
// profile among them, and the loop count or a logger line would land in it: they are opened on
// /dev/null. A write past the file size limit, or to a pipe whose reader has gone (`| head`), must
// fail like any other (status 1 and the logger's line, the CPU profile completed), not end the
// process by SIGXFSZ or SIGPIPE: both are ignored.
void GuardTheProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);  // the lowest free: fd
  }
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

int Run(const Options& options) {
  PhaseTimes phases;
  [[maybe_unused]] WorkloadPhaseTimes workloadPhases;
  EnterPhase(kOtherPhase);
  profile::SetCpuProfileFrequency(options.cpuProfileFrequency);
  CpuProfile cpu(options);
  if (std::string note = profile::CpuProfileRateNote(); !note.empty()) LogLine(note);
  if (!options.memprofile.empty()) {
    if (std::string note = profile::StartHeapSampling(); !note.empty()) LogLine(note);
  }

  phases.Mark("start");
  Benchmark b;
  RunUntilKept(b);
  phases.Mark("run");
  if (!options.memprofile.empty()) {
    WriteHeapProfileFile(options.memprofile);
  } else if (!kStopAfterKeptRun) {
    RunToEnd(b);
    FlushStandardOutput();
  }
  phases.Mark("heap");
  cpu.Finish();
  phases.Mark("cpu");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  GuardTheProcess();
  Options options = ParseOptionsOrExit(argc, argv);
  TuneMemoryForLargeRuns();
  SetFatalHandler(ThrowWithStack);
  try {
    return Run(options);
  } catch (const FatalError& e) {
    // The CPU profile was completed on the way out of Run.
    ReportFatalAndExit(e);
  } catch (const std::bad_alloc&) {
    // Likewise, in the memory the unwinding gave back, unless that is too little.
    ReportOutOfMemoryAndExit();
  }
}
