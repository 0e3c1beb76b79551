// The heap sampler's cost on the benchmark's own work: builds the benchmark graph and does fifty
// loop-finding runs, with the sampler on ("on") or off ("off"). Compare whole processes side by
// side, e.g. bench/ab.py 'sampler_cost off' 'sampler_cost on'.
#include <cstdio>
#include <cstring>

#include "havlak/havlak.h"
#include "main/memory.h"
#include "profile/profile.h"
#include "workload/builders.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "on") != 0 && std::strcmp(argv[1], "off") != 0)) {
    std::fprintf(stderr, "usage: %s on|off\n", argv[0]);
    return 2;
  }
  TuneMemoryForLargeRuns();
  if (std::strcmp(argv[1], "on") == 0) profile::StartHeapSampling();
  CFG cfgraph = NewCFG();
  buildStartGraph(cfgraph);
  buildBenchmarkGraph(cfgraph);
  int64_t loops = 0;
  for (int i = 0; i < 50; ++i) {
    LSG lsg = NewLSG();
    loops += FindHavlakLoops(cfgraph, lsg);
  }
  std::printf("%lld\n", static_cast<long long>(loops));
  return 0;
}
