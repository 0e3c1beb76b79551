#include "lsg/lsg.h"

#include <algorithm>
#include <utility>

LSG::LSG() {
  root = NewLoop();
  root->NestingLevel = 0;
  root->IsRoot = true;
  AddLoop(root);
}

LSG NewLSG() { return LSG(); }

SimpleLoop* LSG::NewLoop() {
  SimpleLoop* loop = arena_.New<SimpleLoop>();  // every field has its initialiser
  loop->Counter = g_loopCounter++;
  return loop;
}

void LSG::CalculateNestingLevel() {
  for (SimpleLoop* loop : loops) {
    if (loop->IsRoot) continue;
    if (loop->Parent == nullptr) {
      loop->SetParent(root, arena_);
    } else {
      loop->Parent->AddChildLoop(loop, arena_);
    }
  }

  // Depth-first over the tree without recursion: the tree can be as deep as there are loops.
  // A loop's level is final once all its children are done, so it is folded into its parent's
  // when it is popped for the second time.
  std::vector<std::pair<SimpleLoop*, bool>> stack;
  root->DepthLevel = 0;
  root->NestingLevel = 0;
  stack.emplace_back(root, false);
  while (!stack.empty()) {
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    SimpleLoop* loop = stack.back().first;
    bool expanded = stack.back().second;
    if (!expanded) {
      stack.back().second = true;
      loop->Children.ForEach([&](SimpleLoop* child) {
        child->DepthLevel = loop->DepthLevel + 1;
        child->NestingLevel = 0;
        stack.emplace_back(child, false);
      });
      continue;
    }
    stack.pop_back();
    if (loop != root) loop->Parent->NestingLevel = std::max(loop->Parent->NestingLevel, loop->NestingLevel + 1);
  }
}
