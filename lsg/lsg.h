// The loop structure graph: the loops that loop recognition found, each a SimpleLoop owned by its
// graph at a stable address, plus an artificial root. Every loop ever created, roots included,
// takes its Counter from one process-wide counter.
//
// CalculateNestingLevel links each loop to its parent's Children (loops without a parent become
// children of the root), then sets DepthLevel (distance from the root) and NestingLevel (0 for a
// loop without children, else 1 + the largest of its children's).
#pragma once

#include <cstdint>

#include "cfg/cfg.h"
#include "support/arena.h"
#include "support/small.h"

// The process-wide loop counter; never reset.
inline int64_t g_loopCounter = 0;

struct SimpleLoop {
  SmallSet<BasicBlock*, 4> basicBlocks;
  // Out of line: only the kept graph's nesting pass fills it, so every throw-away graph's loop
  // and most of the kept graph's would carry an empty set's room (96 bytes a loop instead of 104).
  OutOfLineSet<SimpleLoop*, 2> Children;
  SimpleLoop* Parent = nullptr;
  BasicBlock* header = nullptr;
  bool IsRoot = false;
  bool IsReducible = false;
  int64_t Counter = 0;
  int64_t NestingLevel = 0;
  int64_t DepthLevel = 0;

  // `storage` is the owning graph's arena (see LSG::Storage).
  void AddNode(BasicBlock* bb, Arena& storage) { basicBlocks.insert(bb, storage); }
  void SetHeader(BasicBlock* bb, Arena& storage) {
    AddNode(bb, storage);
    header = bb;
  }
  void AddChildLoop(SimpleLoop* child, Arena& storage) { Children.insert(child, storage); }
  void SetParent(SimpleLoop* parent, Arena& storage) {
    Parent = parent;
    parent->AddChildLoop(this, storage);
  }
};

class LSG {
 public:
  LSG();
  LSG(LSG&&) = default;
  LSG& operator=(LSG&&) = default;

  // A new loop with the next Counter value; not added to any list.
  SimpleLoop* NewLoop();
  void AddLoop(SimpleLoop* loop) { loops.push_back(loop, arena_); }
  int64_t NumLoops() const { return static_cast<int64_t>(loops.size()); }
  void CalculateNestingLevel();

  SimpleLoop* Root() const { return root; }
  const StableList<SimpleLoop*>& Loops() const { return loops; }
  // Where this graph's loops and their spilled sets live; they die with the graph.
  Arena& Storage() { return arena_; }

 private:
  Arena arena_{2048};
  SimpleLoop* root;
  // In the arena too: a throw-away graph then costs one allocation, and dropping it one free. A
  // segmented list: a doubling one copied itself at every growth and left each old copy behind,
  // 1 MB of the benchmark graph's 76,000 loops.
  StableList<SimpleLoop*> loops;
};

LSG NewLSG();
