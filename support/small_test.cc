#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "support/small.h"

namespace {

// Every representation (inline, linear array, hash table) must behave as a set, across the
// boundaries between them; the out-of-line set too, empty (no set made yet) included, and the
// compact set, whose free marker (-1) must never read as a member. Inline rooms larger than the
// linear array's (32, and the compact set's spill of 18) must not be taken for a hash table.
template <class Set>
class SetTest : public ::testing::Test {};
using SetTypes =
    ::testing::Types<SmallSet<int64_t, 2>, SmallSet<int64_t, 16>, SmallSet<int64_t, 32>, OutOfLineSet<int64_t, 2>,
                     OutOfLineSet<int64_t, 32>, CompactSet<int64_t, 2>, CompactSet<int64_t, 9>>;
TYPED_TEST_SUITE(SetTest, SetTypes);

TYPED_TEST(SetTest, BehavesAsASetAcrossRepresentations) {
  for (int n : {0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 64, 65, 128, 129, 1000, 40000}) {
    Arena arena;
    TypeParam set;
    std::set<int64_t> expected;
    for (int i = 0; i < n; ++i) {
      int64_t v = (i * 7919) % (n + 1);  // repeats some values
      EXPECT_EQ(set.insert(v, arena), expected.insert(v).second) << n;
    }
    ASSERT_EQ(set.size(), expected.size()) << n;
    std::multiset<int64_t> seen;
    set.ForEach([&](int64_t v) { seen.insert(v); });
    EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()), expected) << n;
    EXPECT_EQ(seen.size(), expected.size()) << n;
    for (int64_t v = -1; v <= n + 1; ++v) EXPECT_EQ(set.contains(v), expected.count(v) == 1) << n;
  }
}

template <class Set>
class PointerSetTest : public ::testing::Test {};
using PointerSetTypes = ::testing::Types<SmallSet<int*, 4>, CompactSet<int*, 2>>;
TYPED_TEST_SUITE(PointerSetTest, PointerSetTypes);

TYPED_TEST(PointerSetTest, PointerKeys) {
  Arena arena;
  std::vector<int> objects(100);
  TypeParam set;
  for (int round = 0; round < 2; ++round)
    for (int& o : objects) EXPECT_EQ(set.insert(&o, arena), round == 0);
  EXPECT_EQ(set.size(), 100u);
  int other = 0;
  EXPECT_FALSE(set.contains(&other));
}

// Lists keep their order within the inline room, at the step into the arena and beyond it; the
// compact ones hold zero and pointers as values, never taken for the free marker or a tag.
template <class Vec>
class VecTest : public ::testing::Test {};
using VecTypes =
    ::testing::Types<SmallVec<int64_t, 1>, SmallVec<int64_t, 32>, CompactVec<int64_t, 1>, CompactVec<int64_t, 2>>;
TYPED_TEST_SUITE(VecTest, VecTypes);

TYPED_TEST(VecTest, KeepsInsertionOrderWhenSpilling) {
  for (int64_t n : {0, 1, 2, 3, 4, 5, 32, 33, 100}) {
    Arena arena;
    TypeParam v;
    EXPECT_TRUE(v.empty());
    for (int64_t i = 0; i < n; ++i) v.push_back(i * 3, arena);
    ASSERT_EQ(v.size(), static_cast<uint32_t>(n));
    EXPECT_EQ(v.empty(), n == 0);
    EXPECT_EQ(v.end() - v.begin(), n);
    int64_t i = 0;
    for (int64_t x : v) EXPECT_EQ(x, 3 * i++) << n;
  }
}

TEST(CompactVec, PointersKeepOrderWhenSpilling) {
  std::vector<int64_t> objects(9);
  for (size_t n = 0; n <= objects.size(); ++n) {
    Arena arena;
    CompactVec<int64_t*, 2> v;
    for (size_t i = 0; i < n; ++i) v.push_back(&objects[i], arena);
    ASSERT_EQ(v.size(), n);
    size_t i = 0;
    for (int64_t* p : v) EXPECT_EQ(p, &objects[i++]) << n;
    EXPECT_EQ(i, n);
  }
}

TEST(Arena, AlignsAndServesLargeRequests) {
  Arena arena(64);
  for (size_t align : {1, 8, 16, 64}) {
    void* p = arena.Allocate(3, align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
  }
  auto* big = arena.AllocateArray<int64_t>(1 << 20);
  big[0] = 1;
  big[(1 << 20) - 1] = 2;
  EXPECT_EQ(big[0] + big[(1 << 20) - 1], 3);
}

// Huge pages back a large chunk whole only from a boundary on, wherever the heap put the chunk.
TEST(Arena, LargeChunksStartOnAHugePageBoundaryAndHoldWhatTheyPromise) {
  for (size_t first : {Arena::kLargeChunk, Arena::kLargeChunk + 24}) {
    Arena arena(first);
    auto* start = static_cast<char*>(arena.Allocate(1, 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % Arena::kLargeChunkAlign, 0u);
    // The whole chunk is usable: the rest of it comes from the same chunk, in order.
    auto* rest = static_cast<char*>(arena.Allocate(first - 1, 1));
    EXPECT_EQ(rest, start + 1);
    rest[first - 2] = 1;
  }
}

// Appends keep order across the segment boundaries and never move what is already stored.
TEST(StableList, KeepsOrderAndAddresses) {
  Arena arena;
  StableList<int64_t> list;
  std::vector<const int64_t*> where;
  for (int64_t i = 0; i < 5000; ++i) {
    list.push_back(i * 3, arena);
    where.push_back(&list[static_cast<uint32_t>(i)]);
  }
  ASSERT_EQ(list.size(), 5000u);
  int64_t i = 0;
  for (int64_t v : list) {
    EXPECT_EQ(v, i * 3);
    EXPECT_EQ(&list[static_cast<uint32_t>(i)], where[i]);
    ++i;
  }
  EXPECT_EQ(i, 5000);
}

}  // namespace
