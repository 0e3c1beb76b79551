// Numbers a block out of order with the CPU profile running, as a caller's bug would: the
// profile must still be completed before the fatal report. Usage: numbering_failure [cpuprofile]
#include <string>

#include "cfg/cfg.h"
#include "main/exit.h"
#include "main/options.h"
#include "main/profiles.h"
#include "support/fatal.h"
#include "workload/builders.h"

namespace {

void Run(const std::string& cpuprofile) {
  Options options;
  options.cpuprofile = cpuprofile;
  options.memprofile.clear();
  CpuProfile cpu(options);
  CFG cfgraph = NewCFG();
  buildStartGraph(cfgraph);
  // Some work for the profile to sample before the failure.
  for (int i = 0; i < 200; ++i) buildBaseLoop(cfgraph, cfgraph.NumNodes() - 1);
  buildDiamond(cfgraph, cfgraph.NumNodes() + 1);
  cpu.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  SetFatalHandler(ThrowWithStack);
  try {
    Run(argc > 1 ? argv[1] : "");
  } catch (const FatalError& e) {
    ReportFatalAndExit(e);
  }
  return 0;
}
