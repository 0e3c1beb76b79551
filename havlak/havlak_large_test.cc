// The loop finder over graphs of a million blocks and over the non-back-predecessor bound: whole
// runs, meant for the sanitizer builds (`ctest -L large`).
#include "havlak/havlak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kMillion = 1'000'000;

// What any run of the finder must satisfy, checked against the finder's own depth-first numbering
// (which DFS.MatchesTheRecursiveNumbering checks against the textbook form): a block heads a loop
// exactly when an edge reaches it from inside its depth-first subtree; a loop's blocks and inner
// loops lie in its header's subtree; no block belongs to two loops; inner loops come first.
void ExpectSoundLoops(const CFG& g, const LSG& lsg) {
  const int64_t n = g.NumNodes();
  std::vector<UnionFindNode> nodes(n);
  std::vector<int64_t> number(n, unvisited), last(n, 0);
  DFS(g.Start, nodes.data(), number.data(), last.data(), 0);
  auto inSubtree = [&](const BasicBlock* root, const BasicBlock* b) {
    int64_t w = number[root->Name], v = number[b->Name];
    return w != unvisited && v != unvisited && w <= v && v <= last[w];
  };

  std::vector<char> wantHeader(n, 0);
  for (const BasicBlock* b : g.Blocks) {
    for (const BasicBlock* p : b->InEdges) wantHeader[b->Name] |= inSubtree(b, p);
  }
  std::vector<char> isHeader(n, 0), owned(n, 0);
  const auto& loops = lsg.Loops();
  int64_t bad = 0;
  for (int64_t i = 1; i < lsg.NumLoops(); ++i) {
    const SimpleLoop* loop = loops[i];
    const BasicBlock* h = loop->header;
    bad += isHeader[h->Name]++ != 0;
    loop->basicBlocks.ForEach([&](BasicBlock* b) {
      bad += !inSubtree(h, b);
      bad += owned[b->Name]++ != 0;
    });
    if (loop->Parent != nullptr) {
      bad += loop->Parent->header == h || !inSubtree(loop->Parent->header, h);
      // Appended later than the loop itself: the parent's header has a lower number.
      bad += number[loop->Parent->header->Name] >= number[h->Name];
    }
  }
  EXPECT_EQ(bad, 0);
  int64_t wrongHeaders = 0;
  for (int64_t i = 0; i < n; ++i) wrongHeaders += isHeader[i] != wantHeader[i];
  EXPECT_EQ(wrongHeaders, 0);
}

TEST(LargeGraphs, MillionBlockChain) {
  CFG g = NewCFG();
  for (int64_t i = 0; i + 1 < kMillion; ++i) NewBasicBlockEdge(g, i, i + 1);
  std::vector<UnionFindNode> nodes(kMillion);
  std::vector<int64_t> number(kMillion, unvisited), last(kMillion, 0);
  EXPECT_EQ(DFS(g.Start, nodes.data(), number.data(), last.data(), 0), kMillion - 1);
  EXPECT_EQ(number[kMillion - 1], kMillion - 1);
  EXPECT_EQ(last[0], kMillion - 1);
  EXPECT_EQ(last[kMillion - 1], kMillion - 1);
  // A whole run too (a loop over the chain would collect its body in quadratic time, by design).
  LSG lsg = NewLSG();
  EXPECT_TRUE(FindLoops(g, lsg));
  EXPECT_EQ(lsg.NumLoops(), 1);
}

// A million blocks in a line with random forward jumps and short back edges (self edges among
// them), successors in random order: a deep, irregular walk, many overlapping, nested and
// irreducible loops, and some blocks that only unreachable blocks lead to.
TEST(LargeGraphs, MillionBlockRandomGraph) {
  std::mt19937_64 rng(20240611);
  std::vector<std::vector<int64_t>> out(kMillion);
  for (int64_t i = 0; i + 1 < kMillion; ++i) {
    if (i % 1000 != 999) out[i].push_back(i + 1);  // the gaps leave a few blocks unreached
    if (rng() % 2 == 0) out[i].push_back(std::min<int64_t>(kMillion - 1, i + 2 + rng() % 20));
    if (rng() % 8 == 0) out[i].push_back(std::max<int64_t>(0, i - static_cast<int64_t>(rng() % 20)));
    std::shuffle(out[i].begin(), out[i].end(), rng);
  }
  CFG g = NewCFG();
  for (int64_t i = 0; i < kMillion; ++i) g.CreateNode(i);
  int64_t edges = 0;
  for (int64_t i = 0; i < kMillion; ++i) {
    for (int64_t t : out[i]) NewBasicBlockEdge(g, i, t), ++edges;
  }
  ASSERT_GT(edges, kMillion + kMillion / 3);

  LSG lsg = NewLSG();
  ASSERT_TRUE(FindLoops(g, lsg));
  EXPECT_GT(lsg.NumLoops(), kMillion / 20);
  int64_t irreducible = 0;
  for (int64_t i = 1; i < lsg.NumLoops(); ++i) irreducible += !lsg.Loops()[i]->IsReducible;
  EXPECT_GT(irreducible, 0);
  ExpectSoundLoops(g, lsg);
}

// Header 1 with back edge 2->1; block 2 has block 1 and k further blocks as non-back predecessors;
// the last of those has a self edge, so a loop is appended before header 1 is collapsed. Block 0
// has a self edge too: a header below the one that meets the bound.
CFG WideBody(int64_t k) {
  CFG g = NewCFG();
  NewBasicBlockEdge(g, 0, 1);
  NewBasicBlockEdge(g, 0, 0);
  NewBasicBlockEdge(g, 1, 2);
  NewBasicBlockEdge(g, 2, 1);
  for (int64_t i = 0; i < k; ++i) {
    NewBasicBlockEdge(g, 1, 3 + i);
    NewBasicBlockEdge(g, 3 + i, 2);
  }
  NewBasicBlockEdge(g, 2 + k, 2 + k);
  return g;
}

TEST(LargeGraphs, NonBackPredecessorBound) {
  {
    CFG g = WideBody(maxNonBackPreds - 1);  // exactly maxNonBackPreds: worked through
    LSG lsg = NewLSG();
    EXPECT_TRUE(FindLoops(g, lsg));
    ASSERT_EQ(lsg.NumLoops(), 4);
    EXPECT_EQ(lsg.Loops()[2]->header->Name, 1);
    EXPECT_EQ(lsg.Loops()[1]->Parent, lsg.Loops()[2]);
    // The header, block 2 and every wide block but the self-looped one, which is its own loop.
    EXPECT_EQ(lsg.Loops()[2]->basicBlocks.size(), static_cast<uint32_t>(maxNonBackPreds));
    EXPECT_EQ(lsg.Loops()[3]->header->Name, 0);
    ExpectSoundLoops(g, lsg);
  }
  {
    CFG g = WideBody(maxNonBackPreds);  // one more: the run stops, the earlier loop stays
    LSG lsg = NewLSG();
    EXPECT_FALSE(FindLoops(g, lsg));
    ASSERT_EQ(lsg.NumLoops(), 2);  // neither header 1 nor header 0
    EXPECT_EQ(lsg.Loops()[1]->header->Name, maxNonBackPreds + 2);
    EXPECT_EQ(lsg.Loops()[1]->Parent, nullptr);
    LSG again = NewLSG();
    EXPECT_EQ(FindHavlakLoops(g, again), 2);
  }
}

}  // namespace
