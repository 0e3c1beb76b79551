/*
 * Turns arbitrary bytes into a small graph and checks the loop finder's result on it. DecodeGraph
 * yields block and edge lists; CheckLoops builds the CFG from them and runs the finder twice, each
 * time into a fresh loop graph. Collect checks each result's structure and flattens it to
 * RefLoops, which are compared between the runs and then with ReferenceLoops. Failures come back
 * as text, and an empty string means that the checks passed.
 */
#include "fuzz/loop_check.h"

#include <algorithm>
#include <map>
#include <vector>

#include "havlak/havlak.h"

namespace {

// Bytes past the end read as 0, so a record cut short still decodes.
int64_t Read(const uint8_t* data, size_t size, size_t at) { return at < size ? data[at] : 0; }

int64_t Read16(const uint8_t* data, size_t size, size_t at) {
  return Read(data, size, at) | Read(data, size, at + 1) << 8;
}

std::string Describe(const RefLoop& loop) {
  std::string s = "header " + std::to_string(loop.header) + " blocks {";
  for (int64_t b : loop.blocks) s += " " + std::to_string(b);
  s += " }";
  s += loop.reducible ? " reducible" : " irreducible";
  return s + " parent " + std::to_string(loop.parent);
}

// Where two loop lists first differ, for the failure message.
std::string FirstDifference(const std::vector<RefLoop>& got, const std::vector<RefLoop>& want) {
  // Stops at the end of the shorter list, so when one list is a prefix of the other, the missing
  // side prints as "(none)".
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [&](const std::vector<RefLoop>& l) { return i < l.size() ? Describe(l[i]) : "(none)"; };
  return "loop " + std::to_string(i) + " of " + std::to_string(got.size()) + " vs " + std::to_string(want.size()) +
         ": " + at(got) + " | " + at(want);
}

// Blocks are marked when pushed, not when popped, so cycles and repeated edges queue each block
// once.
std::vector<bool> Reachable(const CFG& cfg) {
  std::vector<bool> seen(cfg.NumNodes(), false);
  std::vector<BasicBlock*> work;
  if (cfg.Start != nullptr) {
    seen[cfg.Start->Name] = true;
    work.push_back(cfg.Start);
  }
  while (!work.empty()) {
    BasicBlock* b = work.back();
    work.pop_back();
    for (BasicBlock* s : b->OutEdges)
      if (!seen[s->Name]) seen[s->Name] = true, work.push_back(s);
  }
  return seen;
}

// The loops of `lsg` (root excluded) in list order, after checking the rules every result keeps.
std::string Collect(const LSG& lsg, const std::vector<bool>& reachable, int64_t firstCounter,
                    std::vector<RefLoop>& out) {
  const auto& loops = lsg.Loops();
  if (loops.size() == 0 || loops[0] != lsg.Root() || !lsg.Root()->IsRoot) return "the root is not first";
  std::map<const SimpleLoop*, size_t> index;
  for (size_t i = 0; i < loops.size(); ++i) index[loops[i]] = i;
  // Shared by the whole list: a block may be listed by one loop only, so an outer loop must not
  // repeat its inner loops' blocks.
  std::vector<int> owners(reachable.size(), 0);
  for (size_t i = 1; i < loops.size(); ++i) {
    const SimpleLoop* l = loops[i];
    std::string where = "loop " + std::to_string(i) + ": ";
    if (l->IsRoot || l->header == nullptr) return where + "a second root or no header";
    if (!l->basicBlocks.contains(l->header)) return where + "header not among its blocks";
    if (!l->Children.empty()) return where + "children filled before the nesting pass";
    // Counters run on from the value before the run: the loop at index 1 holds firstCounter, the
    // next one firstCounter + 1.
    if (l->Counter != firstCounter + static_cast<int64_t>(i) - 1) return where + "counter out of order";
    // The count test comes first because index[] would insert an unknown parent. A loop directly
    // under the root must have a null Parent here, which becomes -1 below.
    if (l->Parent != nullptr && (!index.count(l->Parent) || index[l->Parent] <= i || l->Parent->IsRoot))
      return where + "parent is not a loop appended after it";
    RefLoop got{l->header->Name, {}, l->IsReducible, l->Parent ? l->Parent->header->Name : -1};
    std::string bad;
    l->basicBlocks.ForEach([&](BasicBlock* bb) {
      if (!reachable[bb->Name]) bad = "unreachable block " + std::to_string(bb->Name) + " in a loop";
      if (++owners[bb->Name] > 1) bad = "block " + std::to_string(bb->Name) + " in two loops";
      got.blocks.push_back(bb->Name);
    });
    if (!bad.empty()) return where + bad;
    std::sort(got.blocks.begin(), got.blocks.end());
    // A block met twice counts as in two loops above.
    if (got.blocks.size() != l->basicBlocks.size()) return where + "set size differs from its members";
    out.push_back(std::move(got));
  }
  return "";
}

}  // namespace

GraphInput DecodeGraph(const uint8_t* data, size_t size) {
  GraphInput g;
  const int64_t flags = Read(data, size, 2);
  // At least one block, even for empty input, so the modulo by g.blocks below never divides by
  // zero.
  g.blocks = 1 + Read16(data, size, 0) % (flags & 8 ? kMaxBlocks : kSmallBlocks);
  auto chain = [&] {
    for (int64_t i = 0; i + 1 < g.blocks; ++i) g.edges.push_back({i, i + 1});
  };
  if (flags & 1) chain();
  const size_t record = flags & 2 ? 3 : 4;
  for (size_t at = 3; at < size; at += record) {
    int64_t from = Read16(data, size, at) % g.blocks;
    int64_t to = record == 3 ? from + static_cast<int8_t>(Read(data, size, at + 2)) : Read16(data, size, at + 2);
    // Wraps negative targets too: with 10 blocks, source 2 and offset -5 give -3, then 7.
    g.edges.push_back({from, (to % g.blocks + g.blocks) % g.blocks});
  }
  // Edge lists keep creation order, so a chain added last gives other lists than one added first;
  // with both flags each chain edge appears twice.
  if (flags & 4) chain();
  return g;
}

std::string CheckLoops(const GraphInput& graph) {
  CFG cfg = NewCFG();
  // Creating the blocks in order first lets the edges name them in any order without reaching
  // CreateNode's fatal path, and keeps blocks without edges.
  for (int64_t i = 0; i < graph.blocks; ++i) cfg.CreateNode(i);
  for (auto [from, to] : graph.edges) NewBasicBlockEdge(cfg, from, to);
  const std::vector<bool> reachable = Reachable(cfg);

  LSG lsg = NewLSG();
  // Must be read before the run, which advances it.
  int64_t firstCounter = g_loopCounter;
  if (FindHavlakLoops(cfg, lsg) != lsg.NumLoops()) return "FindHavlakLoops miscounts";
  std::vector<RefLoop> found;
  if (std::string e = Collect(lsg, reachable, firstCounter, found); !e.empty()) return e;

  // The graph holds fewer blocks than maxNonBackPreds, so the finder never stops early.
  LSG again = NewLSG();
  firstCounter = g_loopCounter;
  if (!FindLoops(cfg, again)) return "second run stopped early";
  std::vector<RefLoop> foundAgain;
  if (std::string e = Collect(again, reachable, firstCounter, foundAgain); !e.empty()) return "second run: " + e;
  if (foundAgain != found) return "second run differs: " + FirstDifference(foundAgain, found);

  std::vector<RefLoop> want = ReferenceLoops(graph.blocks, graph.edges);
  if (found != want) return "differs from the reference: " + FirstDifference(found, want);
  return "";
}
