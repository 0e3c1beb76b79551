/*
 * Grows a control-flow graph by adding edges, which create the blocks they name when those are
 * new. The small shapes chain through their return values into loops, and the loops into trees.
 * New blocks must first appear in ascending order, so the statements cannot be reordered freely.
 */
#include "workload/builders.h"

void buildConnect(CFG& cfgraph, int64_t start, int64_t end) { NewBasicBlockEdge(cfgraph, start, end); }

int64_t buildStraight(CFG& cfgraph, int64_t start, int64_t n) {
  for (int64_t i = 0; i < n; ++i) buildConnect(cfgraph, start + i, start + i + 1);
  return start + n;
}

int64_t buildDiamond(CFG& cfgraph, int64_t start) {
  int64_t bb0 = start;
  NewBasicBlockEdge(cfgraph, bb0, bb0 + 1);
  NewBasicBlockEdge(cfgraph, bb0, bb0 + 2);
  NewBasicBlockEdge(cfgraph, bb0 + 1, bb0 + 3);
  NewBasicBlockEdge(cfgraph, bb0 + 2, bb0 + 3);
  return bb0 + 3;
}

// With from = 0: the diamonds span 1-4 and 5-8, the footer is 9, the back edges are 8->5, 4->1 and
// 9->0, and the result is 10.
int64_t buildBaseLoop(CFG& cfgraph, int64_t from) {
  int64_t header = buildStraight(cfgraph, from, 1);
  int64_t diamond1 = buildDiamond(cfgraph, header);
  int64_t d11 = buildStraight(cfgraph, diamond1, 1);
  int64_t diamond2 = buildDiamond(cfgraph, d11);
  int64_t footer = buildStraight(cfgraph, diamond2, 1);
  buildConnect(cfgraph, diamond2, d11);
  buildConnect(cfgraph, diamond1, header);
  buildConnect(cfgraph, footer, from);
  return buildStraight(cfgraph, footer, 1);
}

void buildStartGraph(CFG& cfgraph) {
  cfgraph.CreateNode(0);
  cfgraph.CreateNode(1);
  NewBasicBlockEdge(cfgraph, 0, 2);
}

// Needs block 2 to be the last one. In the first tree top is 3, the base loops fill 4 to 254,
// 254->3 closes the outer loop, and 255 is the next top. Each tree ends with an edge to block 1.
void buildLoopTrees(CFG& cfgraph, int trees) {
  int64_t n = 2;
  for (int parlooptrees = 0; parlooptrees < trees; ++parlooptrees) {
    buildConnect(cfgraph, 2, n + 1);
    n = n + 1;
    for (int i = 0; i < 100; ++i) {
      int64_t top = n;
      n = buildStraight(cfgraph, n, 1);
      for (int j = 0; j < 25; ++j) n = buildBaseLoop(cfgraph, n);
      int64_t bottom = buildStraight(cfgraph, n, 1);
      buildConnect(cfgraph, n, top);
      n = bottom;
    }
    buildConnect(cfgraph, n, 1);
  }
}

void buildBenchmarkGraph(CFG& cfgraph) { buildLoopTrees(cfgraph, 10); }
