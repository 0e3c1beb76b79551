// The steps the default options profile (start graph, warm-up, benchmark graph, kept run) with no
// profile at all: the baseline for what the two profiles cost, e.g.
// bench/ab.py 'kept_run' 'loopbench'.
#include "main/memory.h"
#include "main/run.h"

int main() {
  TuneMemoryForLargeRuns();
  Benchmark b;
  RunUntilKept(b);
  return 0;
}
