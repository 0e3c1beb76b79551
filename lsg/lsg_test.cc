#include "lsg/lsg.h"

#include <gtest/gtest.h>

namespace {

TEST(LSG, NewGraphHoldsOnlyItsRootAndCountersAreProcessWide) {
  LSG a = NewLSG();
  LSG b = NewLSG();
  EXPECT_EQ(a.NumLoops(), 1);
  EXPECT_TRUE(a.Root()->IsRoot);
  EXPECT_EQ(a.Root()->header, nullptr);
  EXPECT_EQ(a.Root()->NestingLevel, 0);
  EXPECT_EQ(b.Root()->Counter, a.Root()->Counter + 1);
  SimpleLoop* loop = a.NewLoop();  // not added, but the counter moves
  EXPECT_EQ(a.NumLoops(), 1);
  EXPECT_EQ(loop->Counter, b.Root()->Counter + 1);
  EXPECT_EQ(NewLSG().Root()->Counter, loop->Counter + 1);
  EXPECT_FALSE(loop->IsRoot);
  EXPECT_FALSE(loop->IsReducible);
}

TEST(SimpleLoop, SetHeaderAddsTheBlockOnceAndSetParentLinksBothWays) {
  CFG cfg = NewCFG();
  BasicBlock* bb = cfg.CreateNode(0);
  LSG g = NewLSG();
  SimpleLoop* loop = g.NewLoop();
  loop->AddNode(bb, g.Storage());
  loop->SetHeader(bb, g.Storage());
  EXPECT_EQ(loop->header, bb);
  EXPECT_EQ(loop->basicBlocks.size(), 1u);
  loop->SetParent(g.Root(), g.Storage());
  EXPECT_EQ(loop->Parent, g.Root());
  EXPECT_TRUE(g.Root()->Children.contains(loop));
}

TEST(LSG, NestingPassOnRootOnly) {
  LSG g = NewLSG();
  g.CalculateNestingLevel();
  EXPECT_EQ(g.Root()->DepthLevel, 0);
  EXPECT_EQ(g.Root()->NestingLevel, 0);
  EXPECT_TRUE(g.Root()->Children.empty());
}

// Parents as loop recognition leaves them (Parent only, no Children): the pass links the whole
// tree and gives depths from the root and heights from the leaves.
TEST(LSG, NestingPassLinksParentsAndComputesLevels) {
  LSG g = NewLSG();
  auto add = [&](SimpleLoop* parent) {
    SimpleLoop* l = g.NewLoop();
    l->Parent = parent;
    g.AddLoop(l);
    return l;
  };
  // Appended inner before outer where the finder would, but the pass must not depend on it.
  SimpleLoop* a = add(nullptr);
  SimpleLoop* b = add(a);
  SimpleLoop* c = add(b);
  SimpleLoop* d = add(a);
  SimpleLoop* e = add(nullptr);
  g.CalculateNestingLevel();

  struct Want {
    SimpleLoop* loop;
    int64_t depth, nesting;
    uint32_t children;
  };
  for (const Want& w : {Want{g.Root(), 0, 3, 2}, Want{a, 1, 2, 2}, Want{b, 2, 1, 1}, Want{c, 3, 0, 0}, Want{d, 2, 0, 0},
                        Want{e, 1, 0, 0}}) {
    EXPECT_EQ(w.loop->DepthLevel, w.depth) << w.loop->Counter;
    EXPECT_EQ(w.loop->NestingLevel, w.nesting) << w.loop->Counter;
    EXPECT_EQ(w.loop->Children.size(), w.children) << w.loop->Counter;
  }
  EXPECT_EQ(b->Parent, a);
  EXPECT_EQ(e->Parent, g.Root());
  EXPECT_FALSE(g.Root()->Children.contains(b));

  g.CalculateNestingLevel();  // a second pass changes nothing
  EXPECT_EQ(g.Root()->NestingLevel, 3);
  EXPECT_EQ(a->Children.size(), 2u);
}

}  // namespace
