/*
 * Grows a graph on demand: NewBasicBlockEdge sends both ends through CreateNode, so naming the
 * next free number in an edge is enough to create its block.
 */
#include "cfg/cfg.h"

#include <cinttypes>
#include <cstdio>

#include "support/fatal.h"

BasicBlock* CFG::CreateNode(int64_t node) {
  int64_t count = NumNodes();
  if (node >= 0 && node < count) return Blocks[node];
  if (node != count) {
    std::fprintf(stderr, "oops %" PRId64 " %" PRId64 "\n", node, count);
    Fatal("wtf");
  }
  BasicBlock* bb = arena_.New<BasicBlock>(NewBasicBlock(node));
  Blocks.push_back(bb);
  // Holds only for block 0, so later blocks never move Start.
  if (Blocks.size() == 1) Start = bb;
  return bb;
}

CFG NewCFG() { return CFG(); }

BasicBlockEdge NewBasicBlockEdge(CFG& cfg, int64_t from, int64_t to) {
  BasicBlockEdge edge;
  edge.Src = cfg.CreateNode(from);
  edge.Dst = cfg.CreateNode(to);
  edge.Src->AddOutEdge(edge.Dst, cfg.Storage());
  edge.Dst->AddInEdge(edge.Src, cfg.Storage());
  return edge;
}
