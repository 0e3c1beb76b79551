#include "profile/sample/cpu_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace profile {
namespace {

using Stack = std::vector<uintptr_t>;

void Push(StackCollector& c, const Stack& s) { c.Push(s.data(), s.size()); }

TEST(StackCollectorTest, MergesIdenticalStacksAcrossDrains) {
  StackCollector c(16);
  const Stack a{0x10, 0x20, 0x30};
  const Stack prefix{0x10, 0x20};  // a prefix is another stack, not a partial match
  const Stack other{0x11, 0x20, 0x30};
  for (const Stack* s : {&a, &prefix, &a, &other, &a}) Push(c, *s);

  StackCounts counts;
  EXPECT_EQ(c.Drain(counts), 5u);
  Push(c, a);
  EXPECT_EQ(c.Drain(counts), 1u);
  EXPECT_EQ(c.Drain(counts), 0u);
  EXPECT_EQ(counts, (StackCounts{{a, 4}, {prefix, 1}, {other, 1}}));
}

// A tag is part of what is merged on: one stack in two phases is two entries, each with its count,
// and a tag never matches a slot of another tag with the same hash home.
TEST(StackCollectorTest, KeepsTheSameStackWithDifferentTagsApart) {
  StackCollector c(16);
  const Stack a{0x10, 0x20};
  for (uint64_t tag : {uint64_t{7}, uint64_t{0}, uint64_t{7}, uint64_t{1} << 63, uint64_t{7}}) {
    EXPECT_TRUE(c.Push(a.data(), a.size(), tag));
  }
  StackCounts counts;
  EXPECT_EQ(c.Drain(counts), 5u);
  EXPECT_EQ(counts, (StackCounts{{{a, 7}, 3}, {{a, 0}, 1}, {{a, uint64_t{1} << 63}, 1}}));
}

TEST(StackCollectorTest, KeepsTheInnermostFramesOfADeepStack) {
  StackCollector c(2);
  Stack deep(StackCollector::kMaxDepth + 7);
  for (size_t i = 0; i < deep.size(); ++i) deep[i] = 0x1000 + i;
  Push(c, deep);

  StackCounts counts;
  c.Drain(counts);
  EXPECT_EQ(counts, (StackCounts{{Stack(deep.begin(), deep.begin() + StackCollector::kMaxDepth), 1}}));
}

TEST(StackCollectorTest, RefusesNewStacksWhenFullCountsThemAndRecovers) {
  StackCollector c(3);
  const Stack a{0x41}, b{0x42}, d{0x43}, e{0x44};
  // A repeat still counts in a full table; only a new stack is refused, and counted as dropped as
  // many times as it was pushed for.
  const std::pair<const Stack*, uint64_t> pushes[] = {{&a, 1}, {&b, 1}, {&d, 2}, {&a, 3}, {&e, 1}, {&e, 4}};
  std::vector<bool> accepted;
  for (const auto& [s, count] : pushes) accepted.push_back(c.Push(s->data(), s->size(), 0, count));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(c.TakeDropped(), 5u);
  EXPECT_EQ(c.TakeDropped(), 0u) << "taken";

  StackCounts counts;
  EXPECT_EQ(c.Drain(counts), 7u);
  EXPECT_TRUE(c.Push(e.data(), e.size()));
  EXPECT_EQ(c.Drain(counts), 1u);
  EXPECT_EQ(c.TakeDropped(), 0u);
  EXPECT_EQ(counts, (StackCounts{{a, 4}, {b, 1}, {d, 2}, {e, 1}}));
}

// A stack in a later region is found again past the half-full regions before it, and a drain
// frees room in an early region that new stacks then take.
TEST(StackCollectorTest, FillsRegionsInTurnAndFindsStacksInAnyOfThem) {
  constexpr size_t kFirst = StackCollector::kFirstRegionSlots;
  StackCollector c(kFirst + 2 * kFirst + 4 * kFirst);  // three regions, each twice the one before
  const size_t distinct = kFirst + kFirst;             // into the third region
  for (int round = 0; round < 2; ++round) {
    for (uintptr_t k = 0; k < distinct; ++k) {
      const Stack s{0x1000 + k, 0x20};
      ASSERT_TRUE(c.Push(s.data(), s.size())) << k;
    }
  }
  StackCounts counts;
  EXPECT_EQ(c.Drain(counts), 2 * distinct);
  EXPECT_EQ(counts.size(), distinct);
  for (const auto& [key, n] : counts) EXPECT_EQ(n, 2) << key.stack[0];

  // Every region but the last takes new stacks only up to its half; the last up to the end.
  size_t taken = 0;
  for (uintptr_t k = 0; c.Push(Stack{0x900000 + k}.data(), 1); ++k) ++taken;
  EXPECT_EQ(taken, kFirst / 2 + kFirst + 4 * kFirst);
  counts.clear();
  EXPECT_EQ(c.Drain(counts), taken);
  EXPECT_TRUE(c.Push(Stack{0x42}.data(), 1));
}

// Producers push stacks whose every word is derived from the first, so a torn or reordered read
// by the consumer shows up as a stack nobody pushed. A refused push is retried, so every stack
// must arrive exactly once, and every refusal be counted as a drop.
TEST(StackCollectorTest, ConcurrentPushesWhileDrainingAreNeitherLostNorTorn) {
  constexpr int kProducers = 2;
  constexpr int kPushesEach = 20'000;
  constexpr int kShapes = 5;
  auto shape = [](int k) {
    Stack s(StackCollector::kMaxDepth - k);  // long copies widen the window for a torn read
    for (size_t i = 0; i < s.size(); ++i) s[i] = (k + 1) * 0x100 + i;
    return s;
  };

  StackCollector c(4);
  std::atomic<int> running{kProducers};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<Stack> shapes;
      for (int k = 0; k < kShapes; ++k) shapes.push_back(shape(k));
      for (int i = 0; i < kPushesEach; ++i) {
        const Stack& s = shapes[(i + p) % kShapes];
        while (!c.Push(s.data(), s.size())) {
          refused.fetch_add(1);
          std::this_thread::yield();
        }
      }
      running.fetch_sub(1);
    });
  }
  StackCounts counts;
  while (running.load() != 0) c.Drain(counts);
  for (auto& t : producers) t.join();
  c.Drain(counts);

  StackCounts expected;
  for (int k = 0; k < kShapes; ++k) expected[shape(k)] = kProducers * kPushesEach / kShapes;
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(c.TakeDropped(), refused.load());
}

}  // namespace
}  // namespace profile
