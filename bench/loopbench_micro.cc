// Where the loop finder's time goes: whole runs, one run's phases, loop creation alone, building
// the graph, the nesting pass, and the time per block as the graph grows.
//
// Every benchmark times only its own step by hand. Steps that need a prerequisite (a run's earlier
// phases, a filled loop graph) run it untimed in every iteration, in the program's order, so each
// step meets the caches and heap a real run leaves it. The reported time is the thread's CPU time,
// which other processes on a shared machine inflate far less than wall time; the wall time of the
// same step is the "wall_*" counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "havlak/havlak.h"
#include "havlak/phases.h"
#include "lsg/lsg.h"
#include "main/memory.h"
#include "workload/builders.h"

namespace {

// The benchmark graph's shape, per tree of loops.
constexpr int kTrees = 10;
constexpr int64_t kStartBlocks = 3;
constexpr int64_t kBlocksPerTree = 1 + 100 * (1 + 25 * 10 + 1);
constexpr int64_t kLoopsPerTree = 100 * (25 * 3 + 1);
constexpr int kWarmUpRuns = 15000;

// Each iteration of these pays for a whole run outside the timed step; a fixed count keeps a
// repetition to a few seconds whatever the step costs.
constexpr int kRunIterations = 60;

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static time_point now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// One measured stretch: thread CPU and wall seconds, and the page faults taken, which show when a
// step pays for fresh memory from the kernel.
struct Sample {
  double cpu = 0;
  double wall = 0;
  int64_t faults = 0;
  Sample& operator+=(Sample o) {
    cpu += o.cpu;
    wall += o.wall;
    faults += o.faults;
    return *this;
  }
};

int64_t PageFaults() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Runs f; its sample when `kTimed`, else zero. The fault count brackets the clocks, so its own
// system calls stay out of the times.
template <bool kTimed = true, class F>
Sample Timed(F&& f) {
  if constexpr (kTimed) {
    int64_t faults = PageFaults();
    auto wall = std::chrono::steady_clock::now();
    auto cpu = ThreadCpuClock::now();
    f();
    auto cpuEnd = ThreadCpuClock::now();
    auto wallEnd = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(cpuEnd - cpu).count(), std::chrono::duration<double>(wallEnd - wall).count(),
            PageFaults() - faults};
  } else {
    f();
    return {};
  }
}

// Per-iteration bookkeeping for hand-timed benchmarks.
class Stopwatch {
 public:
  explicit Stopwatch(benchmark::State& state) : state_(state) {}
  void Lap(Sample s) {
    state_.SetIterationTime(s.cpu);
    total_ += s;
  }
  Sample Total() const { return total_; }
  // Mean wall time per iteration, in the benchmark's unit (`scale` per second), and mean faults.
  void Report(const char* wallName, double scale) {
    state_.counters[wallName] = benchmark::Counter(total_.wall * scale, benchmark::Counter::kAvgIterations);
    state_.counters["faults"] =
        benchmark::Counter(static_cast<double>(total_.faults), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  Sample total_;
};

CFG TreeGraph(int trees) {
  CFG g = NewCFG();
  buildStartGraph(g);
  buildLoopTrees(g, trees);
  return g;
}

// The program's graph, built once and only read from then on, as the program keeps it.
const CFG* BenchmarkGraph() {
  static const CFG* graph = [] {
    CFG* g = new CFG(NewCFG());
    buildStartGraph(*g);
    buildBenchmarkGraph(*g);
    return g;
  }();
  return graph;
}

// ---- Whole runs, as the program does them: a fresh loop graph that dies with the run.

void BM_FindHavlakLoops_BenchmarkGraph(benchmark::State& state) {
  const CFG* g = BenchmarkGraph();
  Stopwatch watch(state);
  int64_t loops = 0;
  for (auto _ : state) {
    watch.Lap(Timed([&] {
      LSG scratch = NewLSG();
      loops = FindHavlakLoops(*g, scratch);
    }));
  }
  if (loops != kTrees * kLoopsPerTree + 1) state.SkipWithError("unexpected number of loops");
  watch.Report("wall_ms", 1e3);
  state.counters["ns_per_block"] = benchmark::Counter(watch.Total().cpu * 1e9 / static_cast<double>(g->NumNodes()),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindHavlakLoops_BenchmarkGraph)->Unit(benchmark::kMillisecond)->UseManualTime();

// One iteration is the program's whole warm-up; one run is far too short to time on its own.
void BM_FindHavlakLoops_StartGraph(benchmark::State& state) {
  CFG g = NewCFG();
  buildStartGraph(g);
  Stopwatch watch(state);
  for (auto _ : state) {
    watch.Lap(Timed([&] {
      for (int i = 0; i < kWarmUpRuns; ++i) {
        LSG scratch = NewLSG();
        benchmark::DoNotOptimize(FindHavlakLoops(g, scratch));
      }
    }));
  }
  watch.Report("wall_us", 1e6);
  state.counters["ns_per_run"] =
      benchmark::Counter(watch.Total().cpu * 1e9 / kWarmUpRuns, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindHavlakLoops_StartGraph)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- One run on the benchmark graph, step by step; only `kPhase` is timed. The program
// classifies and collapses in one sweep (kSweep); the other phases take the two passes apart to
// show each one's share.

enum Phase {
  kStateInit,      // RunState constructor: allocation and initialisation
  kNumber,         // NumberBlocks
  kClassify,       // ClassifyPredecessors
  kCollapse,       // CollapseLoops, loop creation included
  kSweep,          // ClassifyAndCollapse: both, as FindLoops runs them
  kStateTeardown,  // RunState destructor
  kLsgTeardown,    // the loop graph's destructor, after the run as in the program
};

template <Phase kPhase>
void BM_Phase(benchmark::State& state) {
  const CFG* g = BenchmarkGraph();
  Stopwatch watch(state);
  for (auto _ : state) {
    std::optional<LSG> lsg(std::in_place);
    std::optional<RunState> run;
    bool complete = false;
    Sample s = Timed<(kPhase == kStateInit)>([&] { run.emplace(*g); });
    s += Timed<(kPhase == kNumber)>([&] { NumberBlocks(*run, *g); });
    if constexpr (kPhase == kSweep) {
      s += Timed<true>([&] { complete = ClassifyAndCollapse(*run, *lsg); });
    } else {
      s += Timed<(kPhase == kClassify)>([&] { ClassifyPredecessors(*run); });
      s += Timed<(kPhase == kCollapse)>([&] { complete = CollapseLoops(*run, *lsg); });
    }
    s += Timed<(kPhase == kStateTeardown)>([&] { run.reset(); });
    s += Timed<(kPhase == kLsgTeardown)>([&] { lsg.reset(); });
    if (!complete) {
      state.SkipWithError("CollapseLoops stopped early");
      break;
    }
    watch.Lap(s);
  }
  watch.Report("wall_us", 1e6);
}
#define PHASE_BENCHMARK(phase, name)  \
  BENCHMARK(BM_Phase<phase>)          \
      ->Name("BM_Phase/" name)        \
      ->Unit(benchmark::kMicrosecond) \
      ->UseManualTime()               \
      ->Iterations(kRunIterations)
PHASE_BENCHMARK(kStateInit, "StateInit");
PHASE_BENCHMARK(kNumber, "NumberBlocks");
PHASE_BENCHMARK(kClassify, "ClassifyPredecessors");
PHASE_BENCHMARK(kCollapse, "CollapseLoops");
PHASE_BENCHMARK(kSweep, "ClassifyAndCollapse");
PHASE_BENCHMARK(kStateTeardown, "StateTeardown");
PHASE_BENCHMARK(kLsgTeardown, "LsgTeardown");
#undef PHASE_BENCHMARK

// ---- Loop creation without the collapse: the loops of one real run, replayed in its order.

struct LoopShape {
  BasicBlock* header;
  std::vector<BasicBlock*> body;  // AddNode order, header excluded
};

std::vector<LoopShape> RecordLoopShapes(const CFG& g) {
  LSG lsg = NewLSG();
  FindHavlakLoops(g, lsg);
  std::vector<LoopShape> shapes;
  shapes.reserve(lsg.Loops().size());
  for (const SimpleLoop* loop : lsg.Loops()) {
    if (loop->IsRoot) continue;
    LoopShape shape{loop->header, {}};
    loop->basicBlocks.ForEach([&](BasicBlock* bb) {
      if (bb != loop->header) shape.body.push_back(bb);
    });
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

void BM_LoopCreation(benchmark::State& state) {
  const CFG* g = BenchmarkGraph();
  const std::vector<LoopShape> shapes = RecordLoopShapes(*g);
  int64_t small = 0, large = 0, other = 0;
  for (const LoopShape& s : shapes) (s.body.size() == 1 ? small : s.body.size() == 3 ? large : other)++;
  Stopwatch watch(state);
  for (auto _ : state) {
    LSG lsg = NewLSG();
    watch.Lap(Timed([&] {
      Arena& storage = lsg.Storage();
      for (const LoopShape& s : shapes) {
        SimpleLoop* loop = lsg.NewLoop();
        loop->SetHeader(s.header, storage);
        for (BasicBlock* bb : s.body) loop->AddNode(bb, storage);
        lsg.AddLoop(loop);
      }
    }));
  }
  watch.Report("wall_us", 1e6);
  state.counters["loops"] = static_cast<double>(shapes.size());
  state.counters["h+1"] = static_cast<double>(small);
  state.counters["h+3"] = static_cast<double>(large);
  state.counters["other"] = static_cast<double>(other);
}
BENCHMARK(BM_LoopCreation)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- Building the benchmark graph, its destruction included.

void BM_BuildBenchmarkGraph(benchmark::State& state) {
  Stopwatch watch(state);
  for (auto _ : state) {
    watch.Lap(Timed([] {
      CFG g = NewCFG();
      buildStartGraph(g);
      buildBenchmarkGraph(g);
      benchmark::DoNotOptimize(g.Start);
    }));
  }
  watch.Report("wall_ms", 1e3);
}
BENCHMARK(BM_BuildBenchmarkGraph)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- The nesting pass over the loops of one run on the kept graph.

void BM_CalculateNestingLevel(benchmark::State& state) {
  const CFG* g = BenchmarkGraph();
  Stopwatch watch(state);
  for (auto _ : state) {
    LSG lsg = NewLSG();
    FindHavlakLoops(*g, lsg);
    watch.Lap(Timed([&] { lsg.CalculateNestingLevel(); }));
  }
  watch.Report("wall_us", 1e6);
}
BENCHMARK(BM_CalculateNestingLevel)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(kRunIterations);

// ---- Scaling: one whole run per iteration on 1..64 trees; the time per block should stay flat.

void BM_Scaling(benchmark::State& state) {
  const int trees = static_cast<int>(state.range(0));
  const CFG g = TreeGraph(trees);
  if (g.NumNodes() != kStartBlocks + trees * kBlocksPerTree) {
    state.SkipWithError("unexpected number of blocks");
    return;
  }
  Stopwatch watch(state);
  int64_t loops = 0;
  for (auto _ : state) {
    watch.Lap(Timed([&] {
      LSG scratch = NewLSG();
      loops = FindHavlakLoops(g, scratch);
    }));
  }
  if (loops != trees * kLoopsPerTree + 1) state.SkipWithError("unexpected number of loops");
  const double blocks = static_cast<double>(g.NumNodes());
  watch.Report("wall_ms", 1e3);
  state.counters["blocks"] = blocks;
  state.counters["ns_per_block"] =
      benchmark::Counter(watch.Total().cpu * 1e9 / blocks, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Scaling)
    ->ArgName("trees")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(kTrees)  // the program's graph, to tie the series to the whole-run figure
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The same series side by side: every iteration runs each size once, in turn, so that a change in
// the machine's load falls on all sizes alike. Reports ns per block for each size and the spread
// (slowest over fastest per block), which should stay within 1.25.
void BM_ScalingSideBySide(benchmark::State& state) {
  const int sizes[] = {1, 2, 4, 8, 16, 32, 64};
  std::vector<CFG> graphs;
  for (int trees : sizes) graphs.push_back(TreeGraph(trees));
  std::vector<double> cpu(graphs.size(), 0);
  for (auto _ : state) {
    double total = 0;
    for (size_t i = 0; i < graphs.size(); ++i) {
      Sample s = Timed([&] {
        LSG scratch = NewLSG();
        FindHavlakLoops(graphs[i], scratch);
      });
      cpu[i] += s.cpu;
      total += s.cpu;
    }
    state.SetIterationTime(total);
  }
  double lo = 1e300, hi = 0;
  for (size_t i = 0; i < graphs.size(); ++i) {
    double perBlock =
        cpu[i] * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(graphs[i].NumNodes());
    state.counters["ns_per_block_" + std::to_string(sizes[i])] = perBlock;
    lo = std::min(lo, perBlock);
    hi = std::max(hi, perBlock);
  }
  state.counters["spread"] = hi / lo;
}
BENCHMARK(BM_ScalingSideBySide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

// The program's own memory tuning, so that runs here cost what they cost in the program.
int main(int argc, char** argv) {
  TuneMemoryForLargeRuns();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
