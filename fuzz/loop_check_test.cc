// The reference loop finder on hand-made graphs, and the loop finder checked against it (see
// loop_check.h) on the fuzzing seed corpus and on random graphs, so that builds without clang run
// the comparison too.
#include "fuzz/loop_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// The reference is held to loops written out by hand, then CheckLoops runs the production finder
// on the same graph. The comparison is ordered, so inner loops are listed before enclosing ones.
TEST(ReferenceLoops, HandMadeGraphs) {
  struct Case {
    const char* name;
    int64_t blocks;
    EdgeList edges;
    std::vector<RefLoop> loops;
  };
  // In the last case 0->2 comes first, so block 2 gets number 1 and block 1 number 2. Block 2
  // therefore heads the loop, and 0->1 enters its body from outside, making it irreducible.
  const Case cases[] = {
      {"no loop", 3, {{0, 1}, {1, 2}}, {}},
      {"self edge", 2, {{0, 1}, {1, 1}}, {{1, {1}, true, -1}}},
      {"natural loop", 3, {{0, 1}, {1, 2}, {2, 1}}, {{1, {1, 2}, true, -1}}},
      {"two entries", 3, {{0, 1}, {0, 2}, {1, 2}, {2, 1}}, {{1, {1, 2}, false, -1}}},
      {"nested",
       6,
       {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {3, 4}, {4, 1}, {4, 5}},
       {{2, {2, 3}, true, 1}, {1, {1, 4}, true, -1}}},
      {"duplicate back edge", 3, {{0, 1}, {1, 2}, {2, 1}, {2, 1}}, {{1, {1, 2}, true, -1}}},
      {"unreachable cycle", 4, {{0, 1}, {2, 3}, {3, 2}}, {}},
      {"self edge inside a loop",
       4,
       {{0, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 1}},
       {{2, {2}, true, 1}, {1, {1, 3}, true, -1}}},
      {"entry from a later sibling subtree", 4, {{0, 1}, {0, 3}, {1, 2}, {2, 1}, {3, 2}}, {{1, {1, 2}, false, -1}}},
      {"irreducible loop inside a reducible one",
       5,
       {{0, 1}, {1, 2}, {1, 3}, {2, 3}, {3, 2}, {3, 4}, {4, 1}},
       {{2, {2, 3}, false, 1}, {1, {1, 4}, true, -1}}},
      {"entry into the inner loop makes the outer one irreducible",
       4,
       {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {3, 1}, {0, 3}},
       {{2, {2, 3}, false, 1}, {1, {1}, false, -1}}},
      {"successor order decides the numbering", 3, {{0, 2}, {0, 1}, {1, 2}, {2, 1}}, {{2, {1, 2}, false, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReferenceLoops(c.blocks, c.edges), c.loops);
    EXPECT_EQ(CheckLoops({c.blocks, c.edges}), "");
  }
}

TEST(DecodeGraph, ByteFormat) {
  const uint8_t chainAndLongEdge[] = {2, 0, 1, 2, 0, 0, 0};  // 3 blocks, chain, 2->0
  GraphInput g = DecodeGraph(chainAndLongEdge, sizeof chainAndLongEdge);
  EXPECT_EQ(g.blocks, 3);
  EXPECT_EQ(g.edges, (EdgeList{{0, 1}, {1, 2}, {2, 0}}));

  // Modulo 5, 1 - 2 = -1 wraps to 4 and 4 + 3 = 7 wraps to 2; flag 4 puts the chain last.
  const uint8_t shortEdgesThenChain[] = {4, 0, 6, 1, 0, 0xfe, 4, 0, 3};  // 5 blocks; 1->-1, 4->7
  g = DecodeGraph(shortEdgesThenChain, sizeof shortEdgesThenChain);
  EXPECT_EQ(g.blocks, 5);
  EXPECT_EQ(g.edges, (EdgeList{{1, 4}, {4, 2}, {0, 1}, {1, 2}, {2, 3}, {3, 4}}));

  // 65535 modulo 256 is 255, which means 256 blocks and source 255.
  const uint8_t small[] = {0xff, 0xff, 0, 0xff, 0xff};  // a cut record reads zeros
  g = DecodeGraph(small, sizeof small);
  EXPECT_EQ(g.blocks, kSmallBlocks);
  EXPECT_EQ(g.edges, (EdgeList{{kSmallBlocks - 1, 0}}));

  const uint8_t large[] = {0xff, 0xff, 8};
  EXPECT_EQ(DecodeGraph(large, sizeof large).blocks, kMaxBlocks);
}

TEST(LoopCheck, SeedCorpus) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LOOPS_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(CheckLoops(DecodeGraph(bytes.data(), bytes.size())), "") << entry.path();
    ++files;
  }
  // An empty directory would otherwise pass without checking anything.
  EXPECT_GT(files, 0);
}

TEST(LoopCheck, RandomGraphs) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 300; ++round) {
    GraphInput g;
    // Only the last ten rounds can exceed 60 blocks, which bounds the quadratic work.
    g.blocks = 1 + rng() % (round < 290 ? 60 : kMaxBlocks);
    // Odd rounds hold the whole chain, so every block is reachable; even rounds can leave some
    // unreached.
    if (round % 2) {
      for (int64_t i = 0; i + 1 < g.blocks; ++i) g.edges.push_back({i, i + 1});
    }
    // Mostly short edges, which make nested and overlapping cycles; some long ones across.
    int64_t extra = rng() % (2 * g.blocks + 1);
    for (int64_t k = 0; k < extra; ++k) {
      int64_t from = rng() % g.blocks;
      // Three in four targets lie between 6 back and 4 ahead, so back edges are common and offset
      // 0 gives a self edge.
      int64_t to = rng() % 4 ? from + static_cast<int64_t>(rng() % 11) - 6 : static_cast<int64_t>(rng() % g.blocks);
      // C++ remainders keep the sign, so the count is added before the second modulo: with 5
      // blocks, -6 gives -1, then 4.
      g.edges.push_back({from, (to % g.blocks + g.blocks) % g.blocks});
    }
    // Edge order sets successor order, so shuffling keeps the walk from always following the chain
    // first.
    std::shuffle(g.edges.begin(), g.edges.end(), rng);
    EXPECT_EQ(CheckLoops(g), "") << "round " << round;
  }
}

}  // namespace
