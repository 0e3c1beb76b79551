// Builders that grow the benchmark's control-flow graph in fixed shapes, always continuing from the
// last block created (CreateNode only accepts the next free number). Each returns the block where
// the next shape continues. The order of the edges they create fixes the depth-first numbering.
#pragma once

#include <cstdint>

#include "cfg/cfg.h"

void buildConnect(CFG& cfgraph, int64_t start, int64_t end);
int64_t buildStraight(CFG& cfgraph, int64_t start, int64_t n);
int64_t buildDiamond(CFG& cfgraph, int64_t start);
// Ten blocks and fifteen edges holding three loops: headed by from, from+1 and from+5.
int64_t buildBaseLoop(CFG& cfgraph, int64_t from);

// The graphs the benchmark runs on.
void buildStartGraph(CFG& cfgraph);      // blocks 0, 1, 2 and the edge 0 -> 2
void buildBenchmarkGraph(CFG& cfgraph);  // grows the start graph by ten trees of loops
// The benchmark graph's trees, `trees` of them, hung from block 2 of the start graph (for the
// scaling benchmarks: ten is the benchmark graph).
void buildLoopTrees(CFG& cfgraph, int trees);
