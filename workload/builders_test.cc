/*
 * Checks the builders' arithmetic and edge order on small graphs, then the loop finder on the full
 * benchmark graph. Expected values come from the block numbering alone, so a change to any shape
 * in the builders shows up here as wrong counts, headers or members. The BenchmarkGraph tests
 * share one graph and one set of loops, built once for the suite.
 */
#include "workload/builders.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "havlak/havlak.h"
#include "lsg/lsg.h"
#include "support/fatal.h"

namespace {

int64_t EdgeCount(const CFG& g) {
  int64_t n = 0;
  for (BasicBlock* bb : g.Blocks) n += bb->OutEdges.size();
  return n;
}

// Keeps the order in which the edges were added, which the edge-order tests compare.
std::vector<int64_t> Out(const CFG& g, int64_t b) {
  std::vector<int64_t> out;
  for (BasicBlock* t : g.Blocks[b]->OutEdges) out.push_back(t->Name);
  return out;
}

TEST(Builders, BlockAndEdgeArithmetic) {
  struct Case {
    const char* name;
    int64_t (*build)(CFG&, int64_t);
    int64_t returned, blocks, edges;  // relative to a graph whose last block is s
  };
  const Case cases[] = {
      {"straight 0", [](CFG& g, int64_t s) { return buildStraight(g, s, 0); }, 0, 0, 0},
      {"straight 1", [](CFG& g, int64_t s) { return buildStraight(g, s, 1); }, 1, 1, 1},
      {"straight 5", [](CFG& g, int64_t s) { return buildStraight(g, s, 5); }, 5, 5, 5},
      {"diamond", buildDiamond, 3, 3, 4},
      {"base loop", buildBaseLoop, 10, 10, 15},
  };
  for (const Case& c : cases) {
    CFG g = NewCFG();
    // Five blocks and no edges: the edge count is then the builder's alone. A diamond from 4
    // returns 7 and leaves 8 blocks.
    for (int64_t i = 0; i <= 4; ++i) g.CreateNode(i);
    EXPECT_EQ(c.build(g, 4), 4 + c.returned) << c.name;
    EXPECT_EQ(g.NumNodes(), 5 + c.blocks) << c.name;
    EXPECT_EQ(EdgeCount(g), c.edges) << c.name;
  }
}

// Blocks 4 and 8 get their forward edge before the back edge, but footer 9 gets its back edge
// first. Swapping them would keep the counts and still change the depth-first numbering.
TEST(Builders, BaseLoopEdgeOrder) {
  CFG g = NewCFG();
  g.CreateNode(0);
  buildBaseLoop(g, 0);
  EXPECT_EQ(Out(g, 8), (std::vector<int64_t>{9, 5}));
  EXPECT_EQ(Out(g, 4), (std::vector<int64_t>{5, 1}));
  EXPECT_EQ(Out(g, 9), (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(Out(g, 1), (std::vector<int64_t>{2, 3}));
}

// Only block 0 exists, so 1 is the next free number and asking for 2 is refused; the message holds
// both numbers.
TEST(Builders, StartBeyondTheNextFreeNumberFails) {
  CFG g = NewCFG();
  g.CreateNode(0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(buildDiamond(g, 2), FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops 2 1\n");
}

TEST(StartGraph, NumbersAndRunsWithoutLoops) {
  CFG g = NewCFG();
  buildStartGraph(g);
  std::vector<UnionFindNode> nodes(3);
  std::vector<int64_t> number(3, unvisited), last(3, 0);
  // DFS returns the last number it gave out. Block 1 has no incoming edge yet, so it stays
  // unvisited and block 2 gets number 1.
  EXPECT_EQ(DFS(g.Start, nodes.data(), number.data(), last.data(), 0), 1);
  EXPECT_EQ(number, (std::vector<int64_t>{0, unvisited, 1}));
  EXPECT_EQ(nodes[1].bb, g.Blocks[2]);
  // Repeated runs each find just the root, and the counts below show that they leave the graph as
  // it was.
  for (int i = 0; i < 3; ++i) {
    LSG lsg = NewLSG();
    EXPECT_EQ(FindHavlakLoops(g, lsg), 1);
  }
  EXPECT_EQ(g.NumNodes(), 3);
  EXPECT_EQ(EdgeCount(g), 1);
}

// The benchmark graph, its loops as the finder reports them, and the nesting pass over them.
class BenchmarkGraph : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g = new CFG(NewCFG());
    buildStartGraph(*g);
    buildBenchmarkGraph(*g);
    lsg = new LSG(NewLSG());
    complete = FindLoops(*g, *lsg);
  }
  // The loops point at the graph's blocks, so they are deleted before it.
  static void TearDownTestSuite() {
    delete lsg;
    delete g;
  }
  static CFG* g;
  static LSG* lsg;
  static bool complete;
};
CFG* BenchmarkGraph::g;
LSG* BenchmarkGraph::lsg;
bool BenchmarkGraph::complete;

// One entry block, then 100 rounds of 252: the block after top, 25 base loops of ten, and bottom.
// That makes 25201, so the trees start at 3, 25204 and so on.
constexpr int64_t kTreeBlocks = 1 + 100 * (2 + 25 * 10);

// Blocks: 3 + 10 * 25201. Edges: 1 + 10 * (2 + 100 * (25 * 15 + 3)).
TEST_F(BenchmarkGraph, Shape) {
  EXPECT_EQ(g->NumNodes(), 252013);
  EXPECT_EQ(EdgeCount(*g), 378021);
  std::vector<int64_t> firsts;
  for (int64_t t = 0; t < 10; ++t) firsts.push_back(3 + t * kTreeBlocks);
  EXPECT_EQ(Out(*g, 2), firsts);
  EXPECT_EQ(g->Blocks[1]->NumPred(), 10);
}

TEST_F(BenchmarkGraph, Loops) {
  EXPECT_TRUE(complete);
  // Ten trees of 100 outer loops, each with 25 base loops of three, make 10 * 100 * (1 + 75) =
  // 76000, plus the root.
  ASSERT_EQ(lsg->NumLoops(), 76001);

  struct Want {
    std::set<int64_t> blocks;
    int64_t parentHeader;
  };
  std::map<int64_t, Want> want;  // by header
  for (int64_t t = 0; t < 10; ++t) {
    int64_t top = 3 + t * kTreeBlocks;
    // A round's bottom block is the next round's top, hence the step of 252. A loop lists only its
    // own blocks, not those of loops nested in it: the outer loop has just its header and the
    // block that jumps back, 3 and 254 in the first round.
    for (int i = 0; i < 100; ++i, top += 252) {
      want[top] = {{top, top + 251}, -1};
      for (int j = 0; j < 25; ++j) {
        int64_t f = top + 1 + 10 * j;
        want[f] = {{f, f + 9}, top};
        want[f + 1] = {{f + 1, f + 2, f + 3, f + 4}, f};
        want[f + 5] = {{f + 5, f + 6, f + 7, f + 8}, f};
      }
    }
  }
  ASSERT_EQ(want.size(), 76000u);

  std::map<const SimpleLoop*, size_t> position;
  for (size_t i = 0; i < lsg->Loops().size(); ++i) position[lsg->Loops()[i]] = i;
  // Index 0 is the root, which has no entry in want.
  for (size_t i = 1; i < lsg->Loops().size(); ++i) {
    const SimpleLoop* loop = lsg->Loops()[i];
    auto it = want.find(loop->header->Name);
    ASSERT_NE(it, want.end()) << loop->header->Name;
    std::set<int64_t> blocks;
    loop->basicBlocks.ForEach([&](BasicBlock* bb) { blocks.insert(bb->Name); });
    EXPECT_EQ(blocks, it->second.blocks) << loop->header->Name;
    EXPECT_TRUE(loop->IsReducible);
    // Outermost loops have no parent until the nesting pass has run.
    if (it->second.parentHeader < 0) {
      EXPECT_EQ(loop->Parent, nullptr);
    } else {
      ASSERT_NE(loop->Parent, nullptr);
      EXPECT_EQ(loop->Parent->header->Name, it->second.parentHeader);
      EXPECT_GT(position[loop->Parent], i);  // inner before outer
    }
    want.erase(it);  // each header once
  }
  EXPECT_TRUE(want.empty());
}

// Runs last in this suite: it links the Children sets of the shared graph.
TEST_F(BenchmarkGraph, ZNestingLevels) {
  lsg->CalculateNestingLevel();
  const SimpleLoop* root = lsg->Root();
  EXPECT_EQ(root->DepthLevel, 0);
  EXPECT_EQ(root->NestingLevel, 3);
  EXPECT_EQ(root->Children.size(), 1000u);
  std::map<std::pair<int64_t, int64_t>, int> levels;  // (depth, nesting) -> loops
  for (const SimpleLoop* loop : lsg->Loops())
    if (!loop->IsRoot) ++levels[{loop->DepthLevel, loop->NestingLevel}];
  // Depth counts down from the root and nesting counts up from the innermost loops: 10 * 100 outer
  // loops, 25 times as many base loops, and two inner loops in each of those.
  std::map<std::pair<int64_t, int64_t>, int> expected = {{{1, 2}, 1000}, {{2, 1}, 25000}, {{3, 0}, 50000}};
  EXPECT_EQ(levels, expected);
}

}  // namespace
