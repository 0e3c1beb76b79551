#include "profile/sample/heap_sampler.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "profile/profile.h"
#include "profile/sample/heap_addr_map.h"
#include "support/sanitizers.h"

#if !defined(__cpp_sized_deallocation)
// clang leaves sized delete undeclared unless -fsized-deallocation; the hooks define it anyway.
void operator delete(void*, std::size_t) noexcept;
void operator delete[](void*, std::size_t) noexcept;
void operator delete(void*, std::size_t, std::align_val_t) noexcept;
void operator delete[](void*, std::size_t, std::align_val_t) noexcept;
#endif

// Allocation failure must reach operator new as a null malloc, not as a sanitizer report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace profile {
namespace {

// Makes the compiler keep an allocation whose result is otherwise unused.
void* Keep(void* p) {
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

[[gnu::noinline]] void* NewHere(size_t size) { return Keep(::operator new(size)); }
// Called through a volatile pointer so that the compiler cannot specialise a copy elsewhere.
void* (*volatile gNewHere)(size_t) = NewHere;

// Runs before main and after static destructors: the hooks' state must be usable at both ends.
struct AllocatesOutsideMain {
  bool trackedBeforeMain = false;
  AllocatesOutsideMain() {
    EnableHeapSampling();
    SetHeapSampleIntervalForTest(0, 1);
    void* p = Keep(::operator new(24));
    int64_t size;
    std::vector<uintptr_t> frames;
    trackedBeforeMain = FindSampledObjectForTest(p, &size, &frames);
    ::operator delete(p);
    SetHeapSampleIntervalForTest(kHeapSampleRate, 1);
  }
  ~AllocatesOutsideMain() {
    SetHeapSampleIntervalForTest(0, 1);
    ::operator delete(Keep(::operator new(24)));
    ::operator delete[](Keep(::operator new[](24, std::align_val_t{64})), std::align_val_t{64});
    SnapshotHeapStacks();
  }
} gOutsideMain;

class HeapSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableHeapSampling();
    ClearHeapSamplesForTest();
  }
  void TearDown() override { SetHeapSampleIntervalForTest(kHeapSampleRate, 1); }
};

// The draw's own logarithm against libm's, at the ends of (0, 1], on both sides of the mantissa
// split at sqrt(1/2) and over a sweep of the interval.
TEST(HeapSampleGapsTest, NegativeLogAgreesWithLibm) {
  std::vector<double> us = {
      0x1.0p-53,          0x1.0p-52,           0x1.8p-40, 0.25,  0.5,           0.7071067811865475,
      0.7071067811865476, 0.70710678118654757, 0.75,      0.999, 1 - 0x1.0p-53, 1};
  for (int i = 1; i <= 100000; ++i) us.push_back(i / 100001.0);
  for (double u : us) {
    const double want = -std::log(u);
    EXPECT_NEAR(NegativeLog(u), want, 4 * std::numeric_limits<double>::epsilon() * std::max(want, 0x1.0p-53)) << u;
  }
}

TEST(HeapSampleGapsTest, ExponentialWithTheRequestedMean) {
  HeapSampleGaps gaps(12345);
  constexpr int kDraws = 200000;
  constexpr double kMean = kHeapSampleRate;
  double sum = 0;
  int aboveMean = 0;
  for (int i = 0; i < kDraws; ++i) {
    int64_t g = gaps.Next(kHeapSampleRate);
    ASSERT_GE(g, 0);
    sum += static_cast<double>(g);
    aboveMean += g > kMean;
  }
  // Standard error of the mean is 0.22 %; P(gap > mean) = 1/e for an exponential.
  EXPECT_NEAR(sum / kDraws, kMean, 0.01 * kMean);
  EXPECT_NEAR(static_cast<double>(aboveMean) / kDraws, std::exp(-1.0), 0.005);
  EXPECT_EQ(gaps.Next(1), 0);
}

TEST(HeapAddrMapTest, AgreesWithAReferenceMapUnderChurn) {
  HeapAddrMap<int64_t> map;
  std::unordered_map<uintptr_t, int64_t> ref;
  std::mt19937_64 rng(7);
  // A small key space, so that inserts overwrite and erases hit, across several growths.
  for (int op = 0; op < 200000; ++op) {
    uintptr_t key = (rng() % 3000 + 1) * 16;
    int64_t value = static_cast<int64_t>(rng() % 1000);
    if (rng() % 3 != 0) {
      int64_t old = -1;
      bool replaced = false;
      ASSERT_TRUE(map.Insert(key, value, &old, &replaced));
      auto it = ref.find(key);
      ASSERT_EQ(replaced, it != ref.end());
      if (replaced) {
        ASSERT_EQ(old, it->second);
      }
      ref[key] = value;
    } else {
      int64_t got = -1;
      bool erased = map.Erase(key, &got);
      auto it = ref.find(key);
      ASSERT_EQ(erased, it != ref.end());
      if (erased) {
        ASSERT_EQ(got, it->second);
        ref.erase(it);
      }
    }
  }
  // Every key of the space, so that an entry the map kept too many shows as well as a lost one.
  for (uintptr_t k = 16; k <= 3000 * 16; k += 16) {
    int64_t* v = map.Find(k);
    auto it = ref.find(k);
    ASSERT_EQ(v != nullptr, it != ref.end()) << k;
    if (v != nullptr) {
      EXPECT_EQ(*v, it->second);
    }
  }
}

TEST_F(HeapSamplerTest, TracksEveryFormOfNewAndDeleteUntilFreed) {
  SetHeapSampleIntervalForTest(0, 1);  // sample everything
  using std::align_val_t;
  struct Case {
    const char* name;
    size_t size;
    size_t align;  // 0: not an aligned form
    void* (*alloc)(size_t, align_val_t);
    void (*free)(void*, size_t, align_val_t);
  };
  const Case cases[] = {
      {"new/delete", 40, 0, [](size_t n, align_val_t) { return ::operator new(n); },
       [](void* p, size_t, align_val_t) { ::operator delete(p); }},
      {"new/sized delete", 0, 0, [](size_t n, align_val_t) { return ::operator new(n); },
       [](void* p, size_t n, align_val_t) { ::operator delete(p, n); }},
      {"new/nothrow delete", 24, 0, [](size_t n, align_val_t) { return ::operator new(n); },
       [](void* p, size_t, align_val_t) { ::operator delete(p, std::nothrow); }},
      {"new[]/delete[]", 300, 0, [](size_t n, align_val_t) { return ::operator new[](n); },
       [](void* p, size_t, align_val_t) { ::operator delete[](p); }},
      {"new[]/sized delete[]", 64, 0, [](size_t n, align_val_t) { return ::operator new[](n); },
       [](void* p, size_t n, align_val_t) { ::operator delete[](p, n); }},
      {"new[]/nothrow delete[]", 8, 0, [](size_t n, align_val_t) { return ::operator new[](n); },
       [](void* p, size_t, align_val_t) { ::operator delete[](p, std::nothrow); }},
      {"nothrow new", 72, 0, [](size_t n, align_val_t) { return ::operator new(n, std::nothrow); },
       [](void* p, size_t, align_val_t) { ::operator delete(p); }},
      {"nothrow new[]", 4000, 0, [](size_t n, align_val_t) { return ::operator new[](n, std::nothrow); },
       [](void* p, size_t, align_val_t) { ::operator delete[](p); }},
      {"aligned new", 100, 64, [](size_t n, align_val_t a) { return ::operator new(n, a); },
       [](void* p, size_t, align_val_t a) { ::operator delete(p, a); }},
      {"aligned new/sized delete", 5000, 4096, [](size_t n, align_val_t a) { return ::operator new(n, a); },
       [](void* p, size_t n, align_val_t a) { ::operator delete(p, n, a); }},
      {"aligned new/nothrow delete", 0, 32, [](size_t n, align_val_t a) { return ::operator new(n, a); },
       [](void* p, size_t, align_val_t a) { ::operator delete(p, a, std::nothrow); }},
      {"aligned new[]", 33, 128, [](size_t n, align_val_t a) { return ::operator new[](n, a); },
       [](void* p, size_t, align_val_t a) { ::operator delete[](p, a); }},
      {"aligned new[]/sized delete[]", 256, 256, [](size_t n, align_val_t a) { return ::operator new[](n, a); },
       [](void* p, size_t n, align_val_t a) { ::operator delete[](p, n, a); }},
      {"aligned new[]/nothrow delete[]", 17, 64, [](size_t n, align_val_t a) { return ::operator new[](n, a); },
       [](void* p, size_t, align_val_t a) { ::operator delete[](p, a, std::nothrow); }},
      {"aligned nothrow new", 1, 64, [](size_t n, align_val_t a) { return ::operator new(n, a, std::nothrow); },
       [](void* p, size_t, align_val_t a) { ::operator delete(p, a); }},
      {"aligned nothrow new[]", 90, 32, [](size_t n, align_val_t a) { return ::operator new[](n, a, std::nothrow); },
       [](void* p, size_t, align_val_t a) { ::operator delete[](p, a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    align_val_t align{c.align == 0 ? 16 : c.align};
    void* p = c.alloc(c.size, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<size_t>(align), 0u);
    int64_t size = -1;
    std::vector<uintptr_t> frames;
    EXPECT_TRUE(FindSampledObjectForTest(p, &size, &frames));
    EXPECT_EQ(size, static_cast<int64_t>(c.size == 0 ? 1 : c.size));
    EXPECT_FALSE(frames.empty());
    c.free(p, c.size, align);
    EXPECT_FALSE(FindSampledObjectForTest(p, &size, &frames));
  }
}

TEST(HeapHooksTest, SampleBeforeMain) { EXPECT_TRUE(gOutsideMain.trackedBeforeMain); }

TEST_F(HeapSamplerTest, StackStartsAtTheCallerOfOperatorNew) {
  SetHeapSampleIntervalForTest(0, 1);
  void* p = gNewHere(48);
  int64_t size = 0;
  std::vector<uintptr_t> frames;
  ASSERT_TRUE(FindSampledObjectForTest(p, &size, &frames));
  ::operator delete(p);
  ASSERT_GE(frames.size(), 2u);
  // The leaf is the return address inside NewHere: hook frames cut, and no more than those.
  auto start = reinterpret_cast<uintptr_t>(&NewHere);
  EXPECT_GT(frames[0], start);
  EXPECT_LT(frames[0], start + 1024);
}

// One stack and size allocated in two phases is two records, each with its phase and counts; the
// phase is the one set when the object was allocated, not when it is freed or the totals read.
TEST_F(HeapSamplerTest, KeepsThePhasesOfOneStackApart) {
  SetHeapSampleIntervalForTest(0, 1);
  static constexpr char kFirst[] = "first", kSecond[] = "second";
  void* objects[3];
  int n = 0;
  for (const char* phase : {kFirst, kSecond, kSecond}) {
    SetPhase(phase);
    objects[n++] = gNewHere(48);
  }
  SetPhase(nullptr);
  for (void* p : objects) ::operator delete(p);
  std::map<std::string, std::pair<int64_t, int64_t>> byPhase;  // phase -> allocated, freed
  const auto start = reinterpret_cast<uintptr_t>(&NewHere);
  for (const HeapStackStats& s : SnapshotHeapStacks()) {
    if (s.frames.empty() || s.frames[0] < start || s.frames[0] >= start + 1024) continue;
    ASSERT_NE(s.phase, nullptr);
    byPhase[s.phase].first += s.allocCount;
    byPhase[s.phase].second += s.freeCount;
  }
  using Counts = std::pair<int64_t, int64_t>;
  EXPECT_EQ(byPhase, (std::map<std::string, Counts>{{kFirst, {1, 1}}, {kSecond, {2, 2}}}));
}

// The sampler's records and maps stay out of malloc's heap: placed among the program's blocks they
// kept freed space from joining, and later large blocks took fresh pages. Sanitizers replace
// malloc, so mallinfo2 says nothing there.
#if !LOOPBENCH_ASAN && !LOOPBENCH_TSAN
TEST_F(HeapSamplerTest, RecordsNothingInTheProgramsHeap) {
  constexpr size_t kObjects = 400;  // each size is a record of its own; the map grows twice
  std::vector<void*> objects;
  objects.reserve(kObjects);
  auto allocateAndFree = [&] {
    objects.clear();
    for (size_t i = 0; i < kObjects; ++i) objects.push_back(gNewHere(16 + i));
    for (void* p : objects) ::operator delete(p);
  };
  // Once unsampled, so that malloc's caches of freed blocks hold the same before and after.
  SetHeapSampleIntervalForTest(int64_t{1} << 60, 1);
  allocateAndFree();
  SetHeapSampleIntervalForTest(0, 1);
  const size_t before = mallinfo2().uordblks;
  allocateAndFree();
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(after, before);
  EXPECT_EQ(SnapshotHeapStacks().size(), kObjects);
}
#endif

TEST_F(HeapSamplerTest, SamplesBytesAtTheConfiguredRate) {
  constexpr int64_t kInterval = 16384;
  SetHeapSampleIntervalForTest(kInterval, 99);
  constexpr size_t kSizes[] = {16, 48, 200, 1000, 4096};
  constexpr int kAllocations = 200000;
  double expected = 0;
  for (int i = 0; i < kAllocations; ++i) {
    size_t size = kSizes[i % 5];
    ::operator delete(gNewHere(size));
    expected += 1 - std::exp(-static_cast<double>(size) / kInterval);
  }
  int64_t sampled = 0, freed = 0;
  for (const HeapStackStats& s : SnapshotHeapStacks()) {
    sampled += s.allocCount;
    freed += s.freeCount;
  }
  // About 11,850 samples expected, standard deviation about 100; the seed is fixed.
  EXPECT_NEAR(static_cast<double>(sampled), expected, 0.04 * expected);
  EXPECT_EQ(freed, sampled);
}

TEST_F(HeapSamplerTest, ThreadsAllocateAndFreeEachOthersObjects) {
  SetHeapSampleIntervalForTest(0, 1);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<void*> objects(kThreads * kPerThread);
  std::vector<int> untracked(kThreads, 0);
  auto run = [&](auto body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (int i = 0; i < 20; ++i) SnapshotHeapStacks();  // concurrently with the workers
    for (auto& th : threads) th.join();
  };
  // New threads start unseeded; with interval 0 they sample everything from the first byte.
  run([&](int t) {
    for (int i = 0; i < kPerThread; ++i) objects[t * kPerThread + i] = ::operator new(16 + i % 512);
    for (int i = 0; i < kPerThread; ++i) {
      int64_t size;
      std::vector<uintptr_t> frames;
      untracked[t] += !FindSampledObjectForTest(objects[t * kPerThread + i], &size, &frames);
    }
  });
  // Each thread frees another thread's objects.
  run([&](int t) {
    int from = (t + 1) % kThreads;
    for (int i = 0; i < kPerThread; ++i) ::operator delete(objects[from * kPerThread + i]);
  });
  int stillTracked = 0;
  for (void* p : objects) {
    int64_t size;
    std::vector<uintptr_t> frames;
    stillTracked += FindSampledObjectForTest(p, &size, &frames);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(untracked[t], 0) << t;
  EXPECT_EQ(stillTracked, 0);
}

// A filter slot's count stops at its limit instead of wrapping to zero, which would let delete
// pass over objects that are still tracked.
TEST_F(HeapSamplerTest, DeleteForgetsObjectsInAFilterSlotPastItsLimit) {
  SetHeapSampleIntervalForTest(0, 1);
  auto slotOf = [](void* p) { return heap_detail::FilterSlot(reinterpret_cast<uintptr_t>(p)); };
  std::vector<void*> all{NewHere(16)};
  std::vector<void*> shared{all[0]};
  const size_t slot = slotOf(all[0]);
  heap_detail::g_filter[slot].store(heap_detail::kFilterStuck - 1);  // as if 253 more lived there
  for (int i = 0; i < 1'000'000 && shared.size() < 3; ++i) {
    all.push_back(NewHere(16));
    if (slotOf(all.back()) == slot) shared.push_back(all.back());
  }
  ASSERT_EQ(shared.size(), 3u);
  for (void* p : all) ::operator delete(p);
  int64_t size;
  std::vector<uintptr_t> frames;
  for (void* p : shared) EXPECT_FALSE(FindSampledObjectForTest(p, &size, &frames));
}

TEST(HeapHooksTest, FailedAllocationsThrowOrReturnNull) {
  constexpr size_t kHuge = size_t{1} << 62;
  constexpr std::align_val_t kAlign{64};
  EXPECT_THROW(Keep(::operator new(kHuge)), std::bad_alloc);
  EXPECT_THROW(Keep(::operator new[](kHuge)), std::bad_alloc);
  EXPECT_THROW(Keep(::operator new(kHuge, kAlign)), std::bad_alloc);
  EXPECT_THROW(Keep(::operator new[](kHuge, kAlign)), std::bad_alloc);
  EXPECT_EQ(::operator new(kHuge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](kHuge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(kHuge, kAlign, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](kHuge, kAlign, std::nothrow), nullptr);
  size_t most = SIZE_MAX;  // hidden from the compiler, which warns of a constant past any object's size
  asm("" : "+r"(most));
  EXPECT_EQ(::operator new(most, kAlign, std::nothrow), nullptr);  // rounding overflows

  // The throwing forms give the new-handler its chance before giving up.
  static int handlerCalls = 0;
  handlerCalls = 0;
  std::set_new_handler([] {
    if (++handlerCalls == 2) std::set_new_handler(nullptr);
  });
  EXPECT_THROW(Keep(::operator new(kHuge)), std::bad_alloc);
  EXPECT_EQ(handlerCalls, 2);
}

}  // namespace
}  // namespace profile
