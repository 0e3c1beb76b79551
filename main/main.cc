// The benchmark: a small start graph run through the loop finder many times, then the large
// benchmark graph, one kept run over it, and then either a heap profile or fifty more runs.
#include "main/memory.h"
#include "main/options.h"
#include "main/profiles.h"
#include "main/run.h"
#include "profile/heap_profiler.h"
#include "profile/process.h"
#include "support/fatal.h"

namespace {

int Run(const Options& options) {
  CpuProfile cpu(options.cpuprofile);
  if (!options.memprofile.empty()) profile::StartHeapSampling();

  Benchmark b;
  RunUntilKept(b);
  if (!options.memprofile.empty()) {
    WriteHeapProfileFile(options.memprofile);
  } else {
    RunToEnd(b);
  }
  cpu.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptionsOrExit(argc, argv);
  TuneMemoryForLargeRuns();
  SetFatalHandler(profile::ThrowWithStack);
  try {
    return Run(options);
  } catch (const FatalError& e) {
    // The CPU profile was completed on the way out of Run.
    profile::ReportFatalAndExit(e);
  }
}
