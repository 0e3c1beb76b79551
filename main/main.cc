// The benchmark: a small start graph run through the loop finder many times, then the large
// benchmark graph, one kept run over it, and then either a heap profile or fifty more runs.
#include <cinttypes>
#include <cstdio>

#include "cfg/cfg.h"
#include "havlak/havlak.h"
#include "lsg/lsg.h"
#include "main/builders.h"
#include "main/options.h"
#include "main/profiles.h"
#include "profile/heap_profiler.h"
#include "profile/process.h"
#include "support/fatal.h"

namespace {

int Run(const Options& options) {
  CpuProfile cpu(options.cpuprofile);
  if (!options.memprofile.empty()) profile::StartHeapSampling();

  LSG lsgraph = NewLSG();
  CFG cfgraph = NewCFG();

  buildStartGraph(cfgraph);
  for (int i = 0; i < 15000; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(cfgraph, scratch);
  }

  buildBenchmarkGraph(cfgraph);
  FindHavlakLoops(cfgraph, lsgraph);

  if (!options.memprofile.empty()) {
    WriteHeapProfileFile(options.memprofile);
    cpu.Finish();
    return 0;
  }

  for (int i = 0; i < 50; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(cfgraph, scratch);
  }
  std::printf("# of loops: %" PRId64 " (including 1 artificial root node)\n", lsgraph.NumLoops());
  lsgraph.CalculateNestingLevel();
  cpu.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptionsOrExit(argc, argv);
  SetFatalHandler(profile::ThrowWithStack);
  try {
    return Run(options);
  } catch (const FatalError& e) {
    // The CPU profile was completed on the way out of Run.
    profile::ReportFatalAndExit(e);
  }
}
