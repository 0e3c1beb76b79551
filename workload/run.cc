#include "workload/run.h"

#include <cinttypes>
#include <cstdio>

#include "havlak/havlak.h"
#include "workload/builders.h"

void RunUntilKept(Benchmark& b) {
  buildStartGraph(b.cfgraph);
  for (int i = 0; i < 15000; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(b.cfgraph, scratch);
  }
  buildBenchmarkGraph(b.cfgraph);
  FindHavlakLoops(b.cfgraph, b.lsgraph);
}

void RunToEnd(Benchmark& b) {
  for (int i = 0; i < 50; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(b.cfgraph, scratch);
  }
  std::printf("# of loops: %" PRId64 " (including 1 artificial root node)\n", b.lsgraph.NumLoops());
  b.lsgraph.CalculateNestingLevel();
}
