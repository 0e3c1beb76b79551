// The benchmark: a small start graph run through the loop finder many times, then the large
// benchmark graph, one kept run over it, and then either a heap profile or fifty more runs.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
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

// What a caller may leave behind. Descriptors 0-2 closed would go to the first files opened, a
// profile among them, and the loop count or a logger line would land in it: they are opened on
// /dev/null. A write past the file size limit must fail like any other (status 1 and the logger's
// line), not end the process by SIGXFSZ: the signal is ignored.
void GuardTheProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);  // the lowest free: fd
  }
  signal(SIGXFSZ, SIG_IGN);
}

int Run(const Options& options) {
  profile::SetCpuProfileFrequency(options.cpuProfileFrequency);
  CpuProfile cpu(options);
  if (std::string note = profile::CpuProfileRateNote(); !note.empty()) LogLine(note);
  if (!options.memprofile.empty()) profile::StartHeapSampling();

  Benchmark b;
  RunUntilKept(b);
  if (!options.memprofile.empty()) {
    WriteHeapProfileFile(options.memprofile);
  } else if (!kStopAfterKeptRun) {
    RunToEnd(b);
    FlushStandardOutput();
  }
  cpu.Finish();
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
