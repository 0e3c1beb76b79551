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

// The phases the profiles' samples are labelled with (profile::SetPhase): one for each step
// below, and kOtherPhase for everything before, between and after them.
inline constexpr char kStartGraphPhase[] = "start-graph";
inline constexpr char kWarmUpPhase[] = "warm-up";
inline constexpr char kBenchmarkGraphPhase[] = "benchmark-graph";
inline constexpr char kKeptRunPhase[] = "kept-run";
inline constexpr char kExtraRunsPhase[] = "extra-runs";
inline constexpr char kNestingPhase[] = "nesting";
inline constexpr char kOtherPhase[] = "other";

// Sets the phase (profile::SetPhase) and tells g_phaseObserver, where there is one.
void EnterPhase(const char* phase);
// Told each phase as it begins, after the label is set (bench/phase_cpu notes the thread's CPU
// time there); null: none.
using PhaseObserver = void (*)(const char* phase);
inline constinit PhaseObserver g_phaseObserver = nullptr;

// The start graph and its 15000 warm-up runs, the benchmark graph, and the kept run over it; each
// in its phase, and kOtherPhase after them.
void RunUntilKept(Benchmark& b);

// Fifty more runs, the loop-count line on standard output, and the nesting pass; the runs and the
// nesting pass in their phases, the rest in kOtherPhase.
void RunToEnd(Benchmark& b);
