/*
 * Finds loops by numbering the reachable blocks depth first, then searching backwards over
 * predecessors from each candidate header. Descending numbers settle inner headers before outer
 * ones, and loopAt and takenIn carry that result outwards. Edges must name blocks below the count,
 * since they index the lists unchecked.
 */
#include "fuzz/reference_loops.h"

#include <algorithm>
#include <functional>

std::vector<RefLoop> ReferenceLoops(int64_t blocks, const EdgeList& edges) {
  std::vector<std::vector<int64_t>> succ(blocks), pred(blocks);
  for (auto [from, to] : edges) {
    succ[from].push_back(to);
    pred[to].push_back(from);
  }
  if (blocks == 0) return {};

  // Depth-first pre-order; last[n] is the highest number inside n's subtree.
  std::vector<int64_t> number(blocks, -1), last(blocks, -1), blockAt;
  std::function<void(int64_t)> visit = [&](int64_t b) {
    number[b] = static_cast<int64_t>(blockAt.size());
    blockAt.push_back(b);
    for (int64_t s : succ[b])
      if (number[s] < 0) visit(s);
    // Everything numbered since b was entered lies in its subtree, so the newest number closes the
    // range; a leaf gets its own.
    last[number[b]] = static_cast<int64_t>(blockAt.size()) - 1;
  };
  visit(0);
  const int64_t reached = static_cast<int64_t>(blockAt.size());
  auto inSubtree = [&](int64_t w, int64_t n) { return w <= n && n <= last[w]; };

  std::vector<RefLoop> loops;
  std::vector<int64_t> loopAt(reached, -1);  // index in `loops` of the loop headed by a number
  std::vector<bool> takenIn(reached, false);
  std::vector<int64_t> inBody(reached, -1);  // == w while collecting body(w)
  std::vector<int64_t> body, stack;
  for (int64_t w = reached - 1; w >= 0; --w) {
    // Walk backwards from w through its subtree, never through w itself.
    bool selfEdge = false;
    body.clear();
    stack.assign(1, w);
    while (!stack.empty()) {
      int64_t y = stack.back();
      stack.pop_back();
      for (int64_t p : pred[blockAt[y]]) {
        int64_t n = number[p];
        if (n == w && y == w) selfEdge = true;
        if (n < 0 || n == w || !inSubtree(w, n) || inBody[n] == w) continue;
        inBody[n] = w;
        body.push_back(n);
        stack.push_back(n);
      }
    }
    if (body.empty() && !selfEdge) continue;

    RefLoop loop{blockAt[w], {blockAt[w]}, true, -1};
    // The whole body is scanned, nested loops included, so an edge from outside w's subtree into
    // an inner loop marks the outer one too.
    for (int64_t y : body)
      for (int64_t p : pred[blockAt[y]])
        if (number[p] >= 0 && !inSubtree(w, number[p])) loop.reducible = false;
    // In the nested test graph, w = 1 has body {2, 3, 4}: 3 already belongs to loop 2, 2 gets
    // parent 1, and 4 joins the blocks.
    for (int64_t y : body) {
      if (takenIn[y]) continue;
      takenIn[y] = true;
      if (loopAt[y] >= 0)
        loops[loopAt[y]].parent = blockAt[w];
      else
        loop.blocks.push_back(blockAt[y]);
    }
    std::sort(loop.blocks.begin(), loop.blocks.end());
    loopAt[w] = static_cast<int64_t>(loops.size());
    loops.push_back(std::move(loop));
  }
  return loops;
}
