/*
 * Tests the collector by pushing known stacks, draining them into a StackCounts map and comparing
 * the counts, first on one thread and then with producers racing the consumer. The last test feeds
 * a hand-made map to CpuProfileData and checks the profile fields built from it.
 */
#include "profile/cpu_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "profile/cpu_profile_data.h"

namespace profile {
namespace {

using Stack = std::vector<uintptr_t>;

// Discards the result, so a drop shows only in Dropped().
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
  // Draining into the same map adds to its counts: a reaches 3 + 1 = 4.
  EXPECT_EQ(c.Drain(counts), 1u);
  EXPECT_EQ(c.Drain(counts), 0u);
  EXPECT_EQ(counts, (StackCounts{{a, 4}, {prefix, 1}, {other, 1}}));
}

TEST(StackCollectorTest, KeepsTheInnermostFramesOfADeepStack) {
  StackCollector c(2);
  // 71 entries, of which the outermost 7, 0x1040 to 0x1046, are cut off.
  Stack deep(StackCollector::kMaxDepth + 7);
  for (size_t i = 0; i < deep.size(); ++i) deep[i] = 0x1000 + i;
  Push(c, deep);

  StackCounts counts;
  c.Drain(counts);
  EXPECT_EQ(counts, (StackCounts{{Stack(deep.begin(), deep.begin() + StackCollector::kMaxDepth), 1}}));
}

TEST(StackCollectorTest, DropsAndCountsWhenFullThenRecovers) {
  StackCollector c(3);
  const Stack s{0x42};
  std::vector<bool> accepted;
  for (int i = 0; i < 5; ++i) accepted.push_back(c.Push(s.data(), s.size()));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(c.Dropped(), 2u);

  StackCounts counts;
  EXPECT_EQ(c.Drain(counts), 3u);
  EXPECT_TRUE(c.Push(s.data(), s.size()));
  EXPECT_EQ(c.Drain(counts), 1u);
  // Three stacks from the first drain plus one pushed into a freed slot; Drain leaves the drop
  // count alone.
  EXPECT_EQ(counts, (StackCounts{{s, 4}}));
  EXPECT_EQ(c.Dropped(), 2u);
}

// Producers push stacks whose every word is derived from the first, so a torn or reordered read
// by the consumer shows up as a stack nobody pushed.
TEST(StackCollectorTest, ConcurrentPushesWhileDrainingAreNeitherLostNorTorn) {
  constexpr int kProducers = 2;
  constexpr int kPushesEach = 50'000;
  constexpr uintptr_t kShapes = 5;
  // shape(1) is 0x200, 0x201, 0x202, 0x203: length and every word follow from k.
  auto shape = [](uintptr_t k) {
    Stack s(3 + k);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (k + 1) * 0x100 + i;
    return s;
  };

  StackCollector c(8);  // small, so that drops happen too
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPushesEach; ++i) Push(c, shape((i + p) % kShapes));
      running.fetch_sub(1);
    });
  }
  StackCounts counts;
  size_t drained = 0;
  while (running.load() != 0) drained += c.Drain(counts);
  for (auto& t : producers) t.join();
  // Stacks pushed after the loop's last drain are still in their slots; after the joins no
  // producer can add more.
  drained += c.Drain(counts);

  // Each push is either drained or counted as dropped, however the threads interleave.
  EXPECT_EQ(drained + c.Dropped(), size_t{kProducers} * kPushesEach);
  int64_t total = 0;
  for (const auto& [stack, n] : counts) {
    ASSERT_FALSE(stack.empty());
    // Recovers k from the first word, so 0x200 gives 1, and rebuilds the stack that must have been
    // pushed.
    EXPECT_EQ(stack, shape(stack[0] / 0x100 - 1));
    total += n;
  }
  EXPECT_EQ(total, static_cast<int64_t>(drained));
}

TEST(CpuProfileDataTest, WritesCpuTypesAndCallerAddressesMinusOne) {
  const StackCounts counts{{{0x500, 0x400, 0x300}, 3}, {{0x200}, 1}};
  const ProfileData d = CpuProfileData(counts, 1'700'000'000'000'000'000, 1'234'000'000);

  ASSERT_EQ(d.sampleTypes.size(), 2u);
  EXPECT_EQ(d.sampleTypes[0].type + "/" + d.sampleTypes[0].unit, "samples/count");
  EXPECT_EQ(d.sampleTypes[1].type + "/" + d.sampleTypes[1].unit, "cpu/nanoseconds");
  EXPECT_EQ(d.periodType.type + "/" + d.periodType.unit, "cpu/nanoseconds");
  EXPECT_EQ(d.period, 10'000'000);
  EXPECT_EQ(d.timeNanos, 1'700'000'000'000'000'000);
  EXPECT_EQ(d.durationNanos, 1'234'000'000);

  ASSERT_EQ(d.samples.size(), 2u);
  // Samples come sorted by stack, so 0x200 precedes 0x500 whatever the map's iteration order.
  EXPECT_EQ(d.samples[0].stack, (Stack{0x200}));
  EXPECT_EQ(d.samples[0].values, (std::vector<int64_t>{1, 10'000'000}));
  // The innermost address stays as it is; callers hold return addresses, and one less falls inside
  // the call.
  EXPECT_EQ(d.samples[1].stack, (Stack{0x500, 0x3ff, 0x2ff}));
  // 3 samples at a period of 10,000,000 ns make 30,000,000 ns.
  EXPECT_EQ(d.samples[1].values, (std::vector<int64_t>{3, 30'000'000}));
}

}  // namespace
}  // namespace profile
