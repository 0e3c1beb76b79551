#include "workload/run.h"

#include <cinttypes>
#include <cstdio>

#include "havlak/havlak.h"
#include "profile/profile.h"
#include "workload/builders.h"

// A phase is one store, outside the loops: nothing per loop-finder run.
void RunUntilKept(Benchmark& b) {
  profile::SetPhase(kStartGraphPhase);
  buildStartGraph(b.cfgraph);
  profile::SetPhase(kWarmUpPhase);
  for (int i = 0; i < 15000; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(b.cfgraph, scratch);
  }
  profile::SetPhase(kBenchmarkGraphPhase);
  buildBenchmarkGraph(b.cfgraph);
  profile::SetPhase(kKeptRunPhase);
  FindHavlakLoops(b.cfgraph, b.lsgraph);
  profile::SetPhase(kOtherPhase);
}

void RunToEnd(Benchmark& b) {
  profile::SetPhase(kExtraRunsPhase);
  for (int i = 0; i < 50; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(b.cfgraph, scratch);
  }
  profile::SetPhase(kOtherPhase);
  std::printf("# of loops: %" PRId64 " (including 1 artificial root node)\n", b.lsgraph.NumLoops());
  profile::SetPhase(kNestingPhase);
  b.lsgraph.CalculateNestingLevel();
  profile::SetPhase(kOtherPhase);
}
