/*
 * Runs the benchmark's steps in order on one Benchmark, marking each with a phase. RunUntilKept
 * has to come first: it builds the graph and fills b.lsgraph, which RunToEnd then counts and
 * nests.
 */
#include "workload/run.h"

#include <cinttypes>
#include <cstdio>

#include "havlak/havlak.h"
#include "profile/profile.h"
#include "workload/builders.h"

void EnterPhase(const char* phase) {
  profile::SetPhase(phase);
  if (g_phaseObserver != nullptr) g_phaseObserver(phase);
}

// A phase is one store, outside the loops: nothing per loop-finder run.
void RunUntilKept(Benchmark& b) {
  EnterPhase(kStartGraphPhase);
  buildStartGraph(b.cfgraph);
  EnterPhase(kWarmUpPhase);
  for (int i = 0; i < 15000; ++i) {
    // A new LSG for each run keeps these loops out of b.lsgraph, which only the kept run fills.
    LSG scratch = NewLSG();
    FindHavlakLoops(b.cfgraph, scratch);
  }
  EnterPhase(kBenchmarkGraphPhase);
  buildBenchmarkGraph(b.cfgraph);
  EnterPhase(kKeptRunPhase);
  FindHavlakLoops(b.cfgraph, b.lsgraph);
  EnterPhase(kOtherPhase);
}

void RunToEnd(Benchmark& b) {
  EnterPhase(kExtraRunsPhase);
  for (int i = 0; i < 50; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(b.cfgraph, scratch);
  }
  EnterPhase(kOtherPhase);
  // Counts the kept run's loops, not those of the fifty scratch runs.
  std::printf("# of loops: %" PRId64 " (including 1 artificial root node)\n", b.lsgraph.NumLoops());
  EnterPhase(kNestingPhase);
  b.lsgraph.CalculateNestingLevel();
  EnterPhase(kOtherPhase);
}
