// The phases of one loop-finding run, apart so that each can be measured on its own. FindLoops
// is exactly RunState, NumberBlocks, ClassifyPredecessors, CollapseLoops, then dropping the state.
#pragma once

#include <cstdint>

#include "havlak/havlak.h"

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
  SmallSet<int64_t, 2>* nonBackPreds;
  SmallVec<int64_t, 1>* backPreds;

  // Allocates the arrays for `g` and marks every block unvisited.
  explicit RunState(const CFG& g);

 private:
  static size_t Bytes(size_t size) {
    return size * (sizeof(UnionFindNode) + 3 * sizeof(int64_t) + sizeof(BlockKind) +
                   sizeof(SmallSet<int64_t, 2>) + sizeof(SmallVec<int64_t, 1>)) +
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
