// The benchmark's fixed run sequence, in two halves around the heap-profile snapshot.
#pragma once

#include "cfg/cfg.h"
#include "lsg/lsg.h"

// The two objects that live for the whole run: the kept loop structure graph, created before the
// control-flow graph.
struct Benchmark {
  LSG lsgraph = NewLSG();
  CFG cfgraph = NewCFG();
};

// The start graph and its 15000 warm-up runs, the benchmark graph, and the kept run over it.
void RunUntilKept(Benchmark& b);

// Fifty more runs, the loop-count line on standard output, and the nesting pass.
void RunToEnd(Benchmark& b);
