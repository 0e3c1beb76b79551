#include "cfg/cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fatal.h"

namespace {

std::vector<int64_t> Names(const CompactVec<BasicBlock*, 2>& list) {
  std::vector<int64_t> out;
  for (BasicBlock* bb : list) out.push_back(bb->Name);
  return out;
}

TEST(CFG, CreateNodeIsDenseAndSetsStartOnce) {
  CFG g = NewCFG();
  EXPECT_EQ(g.Start, nullptr);
  BasicBlock* b0 = g.CreateNode(0);
  EXPECT_EQ(g.Start, b0);
  BasicBlock* b1 = g.CreateNode(1);
  EXPECT_EQ(g.CreateNode(0), b0);
  EXPECT_EQ(g.CreateNode(1), b1);
  EXPECT_EQ(g.Start, b0);
  EXPECT_EQ(g.NumNodes(), 2);
  for (int64_t i = 0; i < g.NumNodes(); ++i) EXPECT_EQ(g.Blocks[i]->Name, i);
}

TEST(CFG, EdgesAppendInCreationOrderWithRepeatsAndSelfEdges) {
  CFG g = NewCFG();
  g.CreateNode(0);
  g.CreateNode(1);
  BasicBlockEdge e = NewBasicBlockEdge(g, 0, 2);  // creates block 2
  EXPECT_EQ(e.Src, g.Blocks[0]);
  EXPECT_EQ(e.Dst, g.Blocks[2]);
  NewBasicBlockEdge(g, 0, 1);
  NewBasicBlockEdge(g, 0, 1);  // repeated edge: repeated entries
  NewBasicBlockEdge(g, 1, 1);  // self edge: once in each list of block 1
  NewBasicBlockEdge(g, 2, 0);
  NewBasicBlockEdge(g, 0, 2);
  EXPECT_EQ(Names(g.Blocks[0]->OutEdges), (std::vector<int64_t>{2, 1, 1, 2}));
  EXPECT_EQ(Names(g.Blocks[0]->InEdges), (std::vector<int64_t>{2}));
  EXPECT_EQ(Names(g.Blocks[1]->InEdges), (std::vector<int64_t>{0, 0, 1}));
  EXPECT_EQ(Names(g.Blocks[1]->OutEdges), (std::vector<int64_t>{1}));
  EXPECT_EQ(Names(g.Blocks[2]->InEdges), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(g.Blocks[1]->NumPred(), 3);
}

// A number beyond the next free one, or a negative one, writes the "oops" line and takes the
// fatal path; the source of an edge is created before its destination fails.
TEST(CFG, OutOfOrderOrNegativeNumberFails) {
  struct Case {
    int64_t from, to;
    const char* line;
    int64_t blocksAfter;
  };
  for (const Case& c : {Case{2, 4, "oops 4 3\n", 3}, Case{5, 6, "oops 5 2\n", 2}, Case{-1, 0, "oops -1 2\n", 2},
                        Case{0, -7, "oops -7 2\n", 2}}) {
    CFG g = NewCFG();
    g.CreateNode(0);
    g.CreateNode(1);
    testing::internal::CaptureStderr();
    try {
      NewBasicBlockEdge(g, c.from, c.to);
      ADD_FAILURE() << "no failure for " << c.from << "->" << c.to;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "wtf");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(g.NumNodes(), c.blocksAfter);
  }
}

}  // namespace
