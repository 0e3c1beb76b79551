// Havlak's loop recognition over a control-flow graph, appending the loops it finds to a loop
// structure graph: reducible, irreducible and self loops, inner before outer, each inner loop
// linked to its enclosing loop through Parent (Children is left to the nesting pass).
//
// Every run builds its working state afresh in an arena of its own (the arrays, one predecessor set
// and one union-find node per position) and drops it on return; only the loops outlive the run.
// The graph is only read.
#pragma once

#include <cstdint>

#include "cfg/cfg.h"
#include "lsg/lsg.h"
#include "support/arena.h"

struct UnionFindNode {
  UnionFindNode* parent;
  BasicBlock* bb;  // null for a position the depth-first walk never reached
  SimpleLoop* loop;
  int64_t dfsNumber;

  void Init(BasicBlock* block, int64_t dfs) {
    parent = this;
    bb = block;
    loop = nullptr;
    dfsNumber = dfs;
  }

  // The representative of this node's set; points every node on the way whose parent is not the
  // representative straight at it.
  UnionFindNode* FindSet() {
    UnionFindNode* r = this;
    while (r->parent != r) r = r->parent;
    for (UnionFindNode* n = this; n->parent != r;) {
      UnionFindNode* next = n->parent;
      n->parent = r;
      n = next;
    }
    return r;
  }

  void Union(UnionFindNode* b) { parent = b; }
};

enum BlockKind : uint8_t {
  bbTop = 1,
  bbNonHeader = 2,
  bbReducible = 3,
  bbSelf = 4,
  bbIrreducible = 5,
  bbDead = 6,
  bbLast = 7,
};

inline constexpr int64_t unvisited = -1;
inline constexpr int64_t maxNonBackPreds = 32 * 1024;

// Numbers the blocks reachable from `currentNode` in depth-first pre-order from `current`, writing
// nodes[], number[] (by block Name) and last[] (highest number in each subtree); returns the
// highest number handed out. Iterative: the walk may be as deep as the graph is large.
int64_t DFS(BasicBlock* currentNode, UnionFindNode* nodes, int64_t* number, int64_t* last, int64_t current);

// One run of loop recognition. Returns false when it stopped early because a loop body had more
// than maxNonBackPreds non-back predecessors; the loops appended until then stay in `lsgraph`.
bool FindLoops(const CFG& cfgraph, LSG& lsgraph);

// FindLoops, then the number of loops in `lsgraph` (its root included).
int64_t FindHavlakLoops(const CFG& cfgraph, LSG& lsgraph);
