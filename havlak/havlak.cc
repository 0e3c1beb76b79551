#include "havlak/havlak.h"

#include "havlak/phases.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

bool isAncestor(int64_t w, int64_t v, const int64_t* last) { return w <= v && v <= last[w]; }

using NodeList = SmallVec<UnionFindNode*, 32>;

bool listContainsNode(const NodeList& l, const UnionFindNode* u) {
  for (const UnionFindNode* n : l)
    if (n == u) return true;
  return false;
}

}  // namespace

int64_t DFS(BasicBlock* currentNode, UnionFindNode* nodes, int64_t* number, int64_t* last, int64_t current) {
  // Pre-order numbers are handed out consecutively, so the recursive form's running `lastid` is
  // always the newest number handed out: one counter replaces it. The block being walked keeps
  // its remaining successors and its number in locals; the stack holds only its ancestors.
  struct Frame {
    BasicBlock* const* next;
    BasicBlock* const* end;
    int64_t dfs;
  };
  // Shallow walks (the warm-up graph) stay on the call stack; deep ones spill to the heap, in one
  // big step first: doubling from here, copying and clearing cost about 1 % of a run.
  Frame shallow[256];
  constexpr size_t kFirstSpill = size_t(1) << 16;
  std::unique_ptr<Frame[]> deep;
  Frame* stack = shallow;
  size_t capacity = std::size(shallow);
  size_t depth = 0;
  int64_t lastid = current;
  BasicBlock* const* next;
  BasicBlock* const* end;
  int64_t dfs;
  auto enter = [&](BasicBlock* block, int64_t n) __attribute__((always_inline)) {
    nodes[n].Init(block, n);
    number[block->Name] = n;
    dfs = n;
    next = block->OutEdges.begin();
    end = block->OutEdges.end();
  };
  enter(currentNode, current);
  for (;;) {
    while (next != end && number[(*next)->Name] != unvisited) ++next;
    if (next != end) {
      if (depth == capacity) {
        capacity = std::max(capacity * 2, kFirstSpill);
        Frame* grown = new Frame[capacity];  // not cleared: only the pushed part is read
        std::memcpy(grown, stack, depth * sizeof(Frame));
        deep.reset(grown);
        stack = grown;
      }
      stack[depth++] = {next + 1, end, dfs};
      enter(*next, ++lastid);
      continue;
    }
    last[dfs] = lastid;
    if (depth == 0) return lastid;
    const Frame& parent = stack[--depth];
    next = parent.next;
    end = parent.end;
    dfs = parent.dfs;
  }
}

RunState::RunState(const CFG& g) : size(g.NumNodes()), arena(Bytes(static_cast<size_t>(size)) + 4096) {
  nodes = arena.AllocateArray<UnionFindNode>(size);
  number = arena.AllocateArray<int64_t>(size);
  header = arena.AllocateArray<int64_t>(size);
  last = arena.AllocateArray<int64_t>(size);
  types = arena.AllocateArray<BlockKind>(size);
  nonBackPreds = arena.AllocateArray<PredSet>(size);
  backPreds = arena.AllocateArray<BackList>(size);
  // Blocks[i].Name == i, so `number` is indexed by i directly. The predecessor sets are made
  // empty by the classification pass, which touches each position's memory anyway.
  std::fill_n(number, size, unvisited);
}

void NumberBlocks(RunState& run, const CFG& cfgraph) {
  const int64_t reached = DFS(cfgraph.Start, run.nodes, run.number, run.last, 0) + 1;
  for (int64_t w = reached; w < run.size; ++w) {
    run.nodes[w].Init(nullptr, w);
    run.last[w] = 0;
  }
}

namespace {

// Splits the predecessors of position w. Reads only the numbering, so positions can be taken in
// any order.
__attribute__((always_inline)) inline void ClassifyAt(RunState& run, int64_t w) {
  // Empty: each inline slot gets the free marker, three stores in all.
  new (&run.nonBackPreds[w]) PredSet;
  new (&run.backPreds[w]) BackList;
  run.header[w] = 0;
  run.types[w] = bbNonHeader;
  BasicBlock* nodeW = run.nodes[w].bb;
  if (nodeW == nullptr) {
    run.types[w] = bbDead;
    return;
  }
  const int64_t* const number = run.number;
  // Nothing writes `last` during the sweep: restrict lets last[w] stay in a register across the
  // stores into the sets, which could otherwise alias it.
  const int64_t* __restrict const last = run.last;
  nodeW->InEdges.ForEach([&](BasicBlock* nodeV) __attribute__((always_inline)) {
    int64_t v = number[nodeV->Name];
    if (v == unvisited) return;
    if (isAncestor(w, v, last)) {
      run.backPreds[w].push_back(v, run.arena);
    } else {
      run.nonBackPreds[w].insert(v, run.arena);
    }
  });
}

template <bool kClassify>
__attribute__((always_inline)) inline bool Collapse(RunState& run, LSG& lsgraph) {
  UnionFindNode* const nodes = run.nodes;
  int64_t* const header = run.header;
  const int64_t* __restrict const last = run.last;  // see ClassifyAt
  BlockKind* const types = run.types;
  PredSet* const nonBackPreds = run.nonBackPreds;
  Arena& arena = run.arena;
  Arena& loops = lsgraph.Storage();

  // From the innermost headers outwards, collapse each loop body into its header. The work list
  // is always the tail of nodePool that has not been taken yet, so one list with a cursor serves
  // as both.
  NodeList nodePool;  // spills into the run's arena past 32 nodes
  for (int64_t w = run.size - 1; w >= 0; --w) {
    if constexpr (kClassify) ClassifyAt(run, w);
    nodePool.clear();
    BasicBlock* nodeW = nodes[w].bb;
    if (nodeW == nullptr) continue;

    run.backPreds[w].ForEach([&](int64_t v) __attribute__((always_inline)) {
      if (v != w) {
        nodePool.push_back(nodes[v].FindSet(), arena);
      } else {
        types[w] = bbSelf;
      }
    });
    if (!nodePool.empty()) types[w] = bbReducible;

    for (size_t next = 0; next < nodePool.size();) {
      UnionFindNode* x = nodePool[next++];
      const PredSet& preds = nonBackPreds[x->dfsNumber];
      if (preds.SizeAbove(maxNonBackPreds)) return false;
      preds.ForEach([&](int64_t iter) __attribute__((always_inline)) {
        UnionFindNode* ydash = nodes[iter].FindSet();
        if (!isAncestor(w, ydash->dfsNumber, last)) {
          types[w] = bbIrreducible;
          nonBackPreds[w].insert(ydash->dfsNumber, arena);
        } else if (ydash->dfsNumber != w && !listContainsNode(nodePool, ydash)) {
          nodePool.push_back(ydash, arena);
        }
      });
    }

    if (!nodePool.empty() || types[w] == bbSelf) {
      SimpleLoop* loop = lsgraph.NewLoop();
      loop->SetHeader(nodeW, loops);
      if (types[w] != bbIrreducible) loop->IsReducible = true;
      nodes[w].loop = loop;
      for (UnionFindNode* node : nodePool) {
        header[node->dfsNumber] = w;
        node->Union(&nodes[w]);
        if (node->loop != nullptr) {
          node->loop->Parent = loop;
        } else {
          loop->AddNode(node->bb, loops);
        }
      }
      lsgraph.AddLoop(loop);
    }
  }
  return true;
}

}  // namespace

void ClassifyPredecessors(RunState& run) {
  for (int64_t w = 0; w < run.size; ++w) ClassifyAt(run, w);
}

bool CollapseLoops(RunState& run, LSG& lsgraph) { return Collapse<false>(run, lsgraph); }

bool ClassifyAndCollapse(RunState& run, LSG& lsgraph) { return Collapse<true>(run, lsgraph); }

bool FindLoops(const CFG& cfgraph, LSG& lsgraph) {
  if (cfgraph.Start == nullptr) return true;
  RunState run(cfgraph);
  NumberBlocks(run, cfgraph);
  return ClassifyAndCollapse(run, lsgraph);
}

int64_t FindHavlakLoops(const CFG& cfgraph, LSG& lsgraph) {
  FindLoops(cfgraph, lsgraph);
  return lsgraph.NumLoops();
}
