// The benchmark: a small start graph run through the loop finder many times, then the large
// benchmark graph, one kept run over it, and then either a heap profile or fifty more runs.
#include "main/exit.h"
#include "main/memory.h"
#include "main/options.h"
#include "main/profiles.h"
#include "main/run.h"
#include "profile/profile.h"
#include "support/fatal.h"

namespace {

// bench/kept_run is this program built to stop after the kept run. With both profiles off it
// takes the default options' steps in the same code: the baseline that prices the profiles.
#ifdef LOOPBENCH_STOP_AFTER_KEPT_RUN
constexpr bool kStopAfterKeptRun = true;
#else
constexpr bool kStopAfterKeptRun = false;
#endif

int Run(const Options& options) {
  profile::SetCpuProfileFrequency(options.cpuProfileFrequency);
  CpuProfile cpu(options.cpuprofile);
  if (std::string note = profile::CpuProfileRateNote(); !note.empty()) LogLine(note);
  if (!options.memprofile.empty()) profile::StartHeapSampling();

  Benchmark b;
  RunUntilKept(b);
  if (!options.memprofile.empty()) {
    WriteHeapProfileFile(options.memprofile);
  } else if (!kStopAfterKeptRun) {
    RunToEnd(b);
  }
  cpu.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptionsOrExit(argc, argv);
  TuneMemoryForLargeRuns();
  SetFatalHandler(ThrowWithStack);
  try {
    return Run(options);
  } catch (const FatalError& e) {
    // The CPU profile was completed on the way out of Run.
    ReportFatalAndExit(e);
  }
}
