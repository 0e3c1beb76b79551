// The benchmark: a small start graph run through the loop finder many times, then the large
// benchmark graph, one kept run over it and fifty more.
#include <cinttypes>
#include <cstdio>

#include "cfg/cfg.h"
#include "havlak/havlak.h"
#include "lsg/lsg.h"
#include "main/builders.h"

int main() {
  LSG lsgraph = NewLSG();
  CFG cfgraph = NewCFG();

  buildStartGraph(cfgraph);
  for (int i = 0; i < 15000; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(cfgraph, scratch);
  }

  buildBenchmarkGraph(cfgraph);
  FindHavlakLoops(cfgraph, lsgraph);

  for (int i = 0; i < 50; ++i) {
    LSG scratch = NewLSG();
    FindHavlakLoops(cfgraph, scratch);
  }
  std::printf("# of loops: %" PRId64 " (including 1 artificial root node)\n", lsgraph.NumLoops());
  lsgraph.CalculateNestingLevel();
  return 0;
}
