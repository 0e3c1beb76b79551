// The phases of one loop-finding run, apart so that each can be measured on its own. FindLoops
// is exactly RunState, NumberBlocks, ClassifyAndCollapse, then dropping the state;
// ClassifyAndCollapse does the work of ClassifyPredecessors followed by CollapseLoops.
#pragma once

#include <cstdint>

#include "havlak/havlak.h"

// A position's non-back predecessors and back-edge predecessors: two and one inline, 24 bytes.
using PredSet = CompactSet<int64_t, 2>;
using BackList = CompactVec<int64_t, 1>;

// One run's working state: every array of the run, carved out of one arena chunk that also takes
// the sets and lists that spill; all of it is dropped with the arena.
struct RunState {
  int64_t size;
  Arena arena;
  UnionFindNode* nodes;
  int64_t* number;
  int64_t* header;
  int64_t* last;
  BlockKind* types;
  PredSet* nonBackPreds;
  BackList* backPreds;

  // Allocates the arrays for `g` and marks every block unvisited.
  explicit RunState(const CFG& g);

 private:
  static size_t Bytes(size_t size) {
    return size *
               (sizeof(UnionFindNode) + 3 * sizeof(int64_t) + sizeof(BlockKind) + sizeof(PredSet) + sizeof(BackList)) +
           8 * alignof(std::max_align_t);
  }
};

// Depth-first numbering from g.Start; positions never reached keep a node without a block.
void NumberBlocks(RunState& run, const CFG& cfgraph);
// Gives every position empty predecessor sets, then splits each reached block's predecessors
// into back-edge and other predecessors.
void ClassifyPredecessors(RunState& run);
// Visits headers from the innermost out, collapsing loop bodies and appending the loops. Returns
// false when it stopped at a body with more than maxNonBackPreds non-back predecessors.
bool CollapseLoops(RunState& run, LSG& lsgraph);
// Both in one sweep from the top position down, classifying each position just before its
// collapse step. The same work and the same results: the collapse at w reads the predecessor
// lists of w and of positions above it only, and writes no position's lists but w's. The sets
// are read back while still in cache, which saves a pass over them.
bool ClassifyAndCollapse(RunState& run, LSG& lsgraph);
