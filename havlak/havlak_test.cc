/*
 * Checks the loop finder on hand-written graphs with known loops, and its parts, the iterative
 * numbering and the union-find nodes, on their own. Graphs are written as edge lists and loops as
 * block names, so expectations need no pointers. The numbering is held against a recursive
 * reference over pseudo-random graphs. Loop counters are process-wide, so they are compared with a
 * value read during the test.
 */
#include "havlak/havlak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Edges = std::vector<std::pair<int64_t, int64_t>>;

CFG Build(const Edges& edges, int64_t extraBlocks = 0) {
  CFG g = NewCFG();
  for (auto [from, to] : edges) NewBasicBlockEdge(g, from, to);
  for (int64_t i = 0; i < extraBlocks; ++i) g.CreateNode(g.NumNodes());
  return g;
}

// An expected loop. blocks names only those it holds directly: the outer loop of the nested case
// lists 1 and 4, while 2 and 3 appear under the inner loop alone.
struct WantLoop {
  int64_t header;
  std::set<int64_t> blocks;
  bool reducible;
  int64_t parentHeader;  // -1: no parent
};

struct Case {
  const char* name;
  Edges edges;
  std::vector<WantLoop> loops;  // in the order they are appended
};

std::set<int64_t> Blocks(const SimpleLoop* loop) {
  std::set<int64_t> out;
  loop->basicBlocks.ForEach([&](BasicBlock* bb) { out.insert(bb->Name); });
  return out;
}

TEST(FindLoops, SmallGraphs) {
  // In "two entries" the numbering goes 0, 1, 2, so 2->1 is the back edge and 1 the header; 0->2
  // enters the body without passing 1, which makes the loop irreducible.
  const std::vector<Case> cases = {
      {"no loop", {{0, 1}, {1, 2}}, {}},
      {"self edge", {{0, 1}, {1, 1}}, {{1, {1}, true, -1}}},
      {"natural loop", {{0, 1}, {1, 2}, {2, 1}}, {{1, {1, 2}, true, -1}}},
      {"two entries", {{0, 1}, {0, 2}, {1, 2}, {2, 1}}, {{1, {1, 2}, false, -1}}},
      {"nested",
       {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {3, 4}, {4, 1}, {4, 5}},
       {{2, {2, 3}, true, 1}, {1, {1, 4}, true, -1}}},
      {"duplicate back edge", {{0, 1}, {1, 2}, {2, 1}, {2, 1}}, {{1, {1, 2}, true, -1}}},
      {"unreachable cycle", {{0, 1}, {2, 3}, {3, 2}}, {}},
      {"self edge inside a loop", {{0, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 1}}, {{2, {2}, true, 1}, {1, {1, 3}, true, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFG g = Build(c.edges);
    LSG lsg = NewLSG();
    EXPECT_TRUE(FindLoops(g, lsg));
    // The extra loop is the root at index 0. A wrong count must stop the test, as the checks below
    // index by the expected count.
    ASSERT_EQ(lsg.NumLoops(), static_cast<int64_t>(c.loops.size()) + 1);
    EXPECT_EQ(lsg.Loops()[0], lsg.Root());
    for (size_t i = 0; i < c.loops.size(); ++i) {
      const SimpleLoop* got = lsg.Loops()[i + 1];
      const WantLoop& want = c.loops[i];
      EXPECT_EQ(got->header->Name, want.header);
      EXPECT_EQ(Blocks(got), want.blocks);
      EXPECT_EQ(got->IsReducible, want.reducible);
      EXPECT_EQ(got->Parent == nullptr ? -1 : got->Parent->header->Name, want.parentHeader);
      EXPECT_TRUE(got->Children.empty());  // only the nesting pass fills Children
      EXPECT_FALSE(got->IsRoot);
    }
  }
}

TEST(FindLoops, EmptyGraphAddsNothing) {
  CFG g = NewCFG();
  LSG lsg = NewLSG();
  EXPECT_TRUE(FindLoops(g, lsg));
  EXPECT_EQ(FindHavlakLoops(g, lsg), 1);
}

TEST(FindLoops, CountersFollowCreationOrder) {
  CFG g = Build({{0, 1}, {1, 2}, {2, 3}, {3, 2}, {3, 4}, {4, 1}, {4, 5}});
  LSG lsg = NewLSG();
  // Read after NewLSG, because the root takes a counter value too. The inner loop, headed by 2, is
  // created first and gets this value.
  int64_t before = g_loopCounter;
  EXPECT_EQ(FindHavlakLoops(g, lsg), 3);
  EXPECT_EQ(lsg.Loops()[1]->Counter, before);
  EXPECT_EQ(lsg.Loops()[2]->Counter, before + 1);
  EXPECT_EQ(g_loopCounter, before + 2);
}

// Recursive numbering, as the textbook writes it; the iterative one must hand out the same.
int64_t RecursiveDFS(BasicBlock* b, std::vector<int64_t>& number, std::vector<int64_t>& last,
                     std::vector<BasicBlock*>& order, int64_t current) {
  order[current] = b;
  number[b->Name] = current;
  int64_t lastid = current;
  for (BasicBlock* t : b->OutEdges)
    if (number[t->Name] == unvisited) lastid = RecursiveDFS(t, number, last, order, lastid + 1);
  // The highest number in b's subtree, indexed by number and not by name. With edges 0->1 and
  // 0->2, block 1 returns 1, block 2 is numbered 2, and last[0] becomes 2.
  last[number[b->Name]] = lastid;
  return lastid;
}

TEST(DFS, MatchesTheRecursiveNumbering) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 50; ++round) {
    int64_t n = 2 + round * 3;
    Edges edges;
    // Gives each later block an edge from a lower one, so all can be reached from block 0 whatever
    // the random edges add.
    for (int64_t i = 1; i < n; ++i) edges.push_back({static_cast<int64_t>(rng() % i), i});
    for (int64_t k = 0; k < n; ++k) edges.push_back({static_cast<int64_t>(rng() % n), static_cast<int64_t>(rng() % n)});
    std::shuffle(edges.begin(), edges.end(), rng);  // blocks exist already: any edge order
    CFG g = NewCFG();
    for (int64_t i = 0; i < n; ++i) g.CreateNode(i);
    for (auto [a, b] : edges) NewBasicBlockEdge(g, a, b);

    std::vector<int64_t> number(n, unvisited), last(n, -5);
    std::vector<BasicBlock*> order(n, nullptr);
    int64_t wantLast = RecursiveDFS(g.Start, number, last, order, 0);

    std::vector<UnionFindNode> nodes(n);
    std::vector<int64_t> number2(n, unvisited), last2(n, -5);
    EXPECT_EQ(DFS(g.Start, nodes.data(), number2.data(), last2.data(), 0), wantLast);
    EXPECT_EQ(number2, number);
    EXPECT_EQ(last2, last);
    for (int64_t i = 0; i <= wantLast; ++i) {
      EXPECT_EQ(nodes[i].bb, order[i]);
      EXPECT_EQ(nodes[i].dfsNumber, i);
      EXPECT_EQ(nodes[i].parent, &nodes[i]);
    }
  }
}

TEST(UnionFindNode, FindSetCompressesThePath) {
  UnionFindNode n[4];
  for (int i = 0; i < 4; ++i) n[i].Init(nullptr, i);
  // Builds the chain 3, 2, 1, 0; a single lookup from its far end must point each node on the way
  // straight at n[0].
  n[3].Union(&n[2]);
  n[2].Union(&n[1]);
  n[1].Union(&n[0]);
  EXPECT_EQ(n[3].FindSet(), &n[0]);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(n[i].parent, &n[0]);
}

}  // namespace
