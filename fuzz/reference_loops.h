// A slow, plainly written loop finder that the production one is checked against. It computes each
// loop from a definition instead of collapsing bodies with union-find:
//
//   Number the blocks reachable from block 0 in depth-first pre-order (successors in edge order).
//   For a reached block w, let body(w) be the reached blocks y != w inside w's depth-first subtree
//   that reach w along a path that stays inside that subtree. Visiting w from the highest number
//   down, w heads a loop when body(w) is not empty or w has an edge to itself. The loop is
//   irreducible when some block of body(w) has a reached predecessor outside w's subtree. Its
//   blocks are w and the blocks of body(w) that no loop visited earlier took in and that head no
//   loop themselves; a loop header of body(w) not yet taken in becomes a child of w's loop.
//
// Two bodies are nested or disjoint (a header inside body(w) reaches w through its own subtree),
// so "taken in by an earlier loop" is the innermost enclosing loop. Unreached blocks and edges from
// them play no part. Quadratic in the graph's size; meant for graphs of a few thousand blocks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

using EdgeList = std::vector<std::pair<int64_t, int64_t>>;

struct RefLoop {
  int64_t header;
  std::vector<int64_t> blocks;  // block numbers, ascending
  bool reducible;
  int64_t parent;  // the parent loop's header, or -1

  bool operator==(const RefLoop&) const = default;
};

// The loops of the graph with blocks 0..blocks-1 and `edges` in creation order, in the order the
// loop finder appends them (headers from the highest depth-first number down).
std::vector<RefLoop> ReferenceLoops(int64_t blocks, const EdgeList& edges);
