// The control-flow graph: basic blocks numbered densely from 0, created on first mention, joined by
// edges that exist only as entries in the source's OutEdges and the destination's InEdges, in
// creation order. The graph owns its blocks at stable addresses for its whole life; everything
// else holds plain pointers to them. The loop finder only reads it.
//
// CreateNode with a number other than an existing one or the next free one is a caller's bug: it
// writes "oops <requested> <count>" to standard error and calls Fatal("wtf").
#pragma once

#include <cstdint>
#include <vector>

#include "support/arena.h"
#include "support/small.h"

struct BasicBlock {
  int64_t Name;
  // Most blocks have one or two of each; the rest spill into the graph's arena. Two slots each and
  // no counts: a block is 40 bytes.
  CompactVec<BasicBlock*, 2> InEdges;
  CompactVec<BasicBlock*, 2> OutEdges;

  int64_t NumPred() const { return InEdges.size(); }
  // `storage` is the owning graph's arena, which holds lists that outgrow their inline room.
  void AddOutEdge(BasicBlock* to, Arena& storage) { OutEdges.push_back(to, storage); }
  void AddInEdge(BasicBlock* from, Arena& storage) { InEdges.push_back(from, storage); }
};

inline BasicBlock NewBasicBlock(int64_t name) {
  BasicBlock bb;
  bb.Name = name;
  return bb;
}

struct BasicBlockEdge {
  BasicBlock* Dst;
  BasicBlock* Src;
};

struct CFG {
  std::vector<BasicBlock*> Blocks;  // indexed by Name
  BasicBlock* Start = nullptr;

  CFG() = default;
  CFG(CFG&&) = default;
  CFG& operator=(CFG&&) = default;

  int64_t NumNodes() const { return static_cast<int64_t>(Blocks.size()); }

  // The block numbered `node`, created when `node` is the next free number.
  BasicBlock* CreateNode(int64_t node);

  Arena& Storage() { return arena_; }

 private:
  Arena arena_{64 * 1024};  // the blocks and their spilled edge lists
};

CFG NewCFG();

// Creates the edge from -> to, creating the source block before the destination.
BasicBlockEdge NewBasicBlockEdge(CFG& cfg, int64_t from, int64_t to);
