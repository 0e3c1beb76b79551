#include "profile/heap_profile.h"
#include "profile/profile.h"
#include "testing/test_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "profile/pprof/pprof.h"
#include "profile/sample/heap_sampler.h"

namespace profile {
namespace {

void* Keep(void* p) {
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

// One function per size, so that every size has a stack of its own, as a type does in real code.
template <size_t kSize>
[[gnu::noinline]] void* AllocateClass() {
  return Keep(::operator new(kSize));
}

constexpr std::array<size_t, 17> kClassSizes = {16,  24,  32,  48,   64,   96,   128,  192, 256,
                                                384, 512, 768, 1024, 1536, 2048, 3072, 4096};
template <size_t... I>
constexpr auto MakeAllocators(std::index_sequence<I...>) {
  return std::array<void* (*)(), sizeof...(I)>{&AllocateClass<kClassSizes[I]>...};
}
constexpr auto kAllocators = MakeAllocators(std::make_index_sequence<kClassSizes.size()>());

[[gnu::noinline]] void* HeapProfileTestAllocation(size_t size) { return Keep(::operator new(size)); }

struct Totals {
  int64_t values[4] = {0, 0, 0, 0};  // alloc_objects, alloc_space, inuse_objects, inuse_space
};

Totals Sum(const ProfileData& data) {
  Totals t;
  for (const Sample& s : data.samples) {
    for (int i = 0; i < 4; ++i) t.values[i] += s.values[i];
  }
  return t;
}

class HeapProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartHeapSampling();
    ClearHeapSamplesForTest();
  }
  void TearDown() override { SetHeapSampleIntervalForTest(kHeapSampleRate, 1); }
};

TEST(HeapUnsampleTest, GoldenValues) {
  struct Case {
    int64_t count, bytes, wantCount, wantBytes;
  };
  for (Case c :
       {Case{4, 4096, 2050, 2099200}, Case{3, 3072, 1537, 1574400}, Case{1, 524288, 1, 829411}, Case{0, 0, 0, 0}}) {
    HeapEstimate e = UnsampleHeap(c.count, c.bytes, kHeapSampleRate);
    EXPECT_EQ(e.count, c.wantCount) << c.count << "/" << c.bytes;
    EXPECT_EQ(e.bytes, c.wantBytes) << c.count << "/" << c.bytes;
  }
  HeapEstimate exact = UnsampleHeap(3, 300, 0);
  EXPECT_EQ(exact.count, 3);
  EXPECT_EQ(exact.bytes, 300);
}

TEST_F(HeapProfilerTest, DescribesItselfAsAHeapProfile) {
  EXPECT_EQ(StartHeapSampling(), "");  // the hooks run: nothing to explain
  ProfileData data = BuildHeapProfile();
  EXPECT_TRUE(data.comments.empty());
  ASSERT_EQ(data.sampleTypes.size(), 4u);
  const char* want[4][2] = {
      {"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(data.sampleTypes[i].type, want[i][0]);
    EXPECT_EQ(data.sampleTypes[i].unit, want[i][1]);
  }
  EXPECT_EQ(data.periodType.type, "space");
  EXPECT_EQ(data.periodType.unit, "bytes");
  EXPECT_EQ(data.period, kHeapSampleRate);
}

TEST_F(HeapProfilerTest, SampleCarriesCallerAddressesAndInUseFigures) {
  SetHeapSampleIntervalForTest(0, 1);  // every allocation, unscaled
  // Sampled, then forgotten: freeing it afterwards must not count.
  void* before = HeapProfileTestAllocation(1000);
  ClearHeapSamplesForTest();
  void* objects[3];
  for (void*& p : objects) p = HeapProfileTestAllocation(1000);
  ::operator delete(objects[0]);
  ::operator delete(before);
  ::operator delete(objects[1]);
  int64_t size;
  std::vector<uintptr_t> frames;
  ASSERT_TRUE(FindSampledObjectForTest(objects[2], &size, &frames));
  ProfileData data = BuildHeapProfile();
  ::operator delete(objects[2]);

  // The compiler may unroll the loop into several call sites, so sum over the shared leaf.
  std::vector<uintptr_t> want;
  for (uintptr_t ra : frames) want.push_back(ra - 1);
  const Sample* live = nullptr;
  std::vector<int64_t> sum(4, 0);
  for (const Sample& s : data.samples) {
    if (s.stack.empty() || s.stack[0] != want[0]) continue;
    if (s.stack == want) live = &s;
    for (size_t i = 0; i < 4; ++i) sum[i] += s.values.at(i);
    ASSERT_EQ(s.labels.size(), 1u);
    EXPECT_EQ(s.labels[0].key, "bytes");
    EXPECT_EQ(s.labels[0].value, 1000);
  }
  EXPECT_EQ(sum, (std::vector<int64_t>{3, 3000, 1, 1000}));
  ASSERT_NE(live, nullptr) << "no sample with the live object's stack, as return address - 1";
  EXPECT_EQ(live->values[2], 1);
  EXPECT_EQ(live->values[3], 1000);
}

// An allocation-heavy workload: 1 GiB in ~4 million objects of 16 B to 4 KiB, 256 MiB of them
// live at the end. Expected relative errors (one standard deviation): alloc_space 2.2 %,
// alloc_objects 5.7 %, inuse_space 4.4 %. Seeds are fixed, so the outcome is too.
TEST_F(HeapProfilerTest, EstimatesAgreeWithExactTotals) {
  constexpr int64_t kTotalBytes = int64_t{1} << 30;
  constexpr int64_t kLiveBytes = int64_t{256} << 20;
  std::array<double, kClassSizes.size()> cumulative{};
  double weightSum = 0, meanSize = 0;
  for (size_t c = 0; c < kClassSizes.size(); ++c) {
    double w = 1 / std::sqrt(static_cast<double>(kClassSizes[c]));
    weightSum += w;
    meanSize += w * static_cast<double>(kClassSizes[c]);
    cumulative[c] = weightSum;
  }
  meanSize /= weightSum;
  const size_t slots = static_cast<size_t>(static_cast<double>(kLiveBytes) / meanSize);
  std::vector<void*> live(slots);
  std::vector<int64_t> liveSize(slots);
  std::mt19937_64 rng(2024);

  ClearHeapSamplesForTest();  // the profile and the exact totals start together
  SetHeapSampleIntervalForTest(kHeapSampleRate, 3);
  Totals exact;
  for (int64_t allocated = 0; allocated < kTotalBytes;) {
    double u = static_cast<double>(rng() >> 11) * 0x1.0p-53 * weightSum;
    size_t c = 0;
    while (c + 1 < kClassSizes.size() && cumulative[c] < u) ++c;
    void* p = kAllocators[c]();
    const auto size = static_cast<int64_t>(kClassSizes[c]);
    allocated += size;
    exact.values[0] += 1;
    exact.values[1] += size;
    // A random slot: its old object (if any) dies, the new one lives on for a while.
    const size_t slot = rng() % slots;
    exact.values[3] += size - liveSize[slot];
    ::operator delete(live[slot]);
    live[slot] = p;
    liveSize[slot] = size;
  }
  ProfileData data = BuildHeapProfile();
  for (void* p : live) ::operator delete(p);

  Totals t = Sum(data);
  auto ratio = [&](int i) { return static_cast<double>(t.values[i]) / static_cast<double>(exact.values[i]); };
  EXPECT_NEAR(ratio(0), 1.0, 0.15) << t.values[0];
  EXPECT_NEAR(ratio(1), 1.0, 0.10) << t.values[1];
  EXPECT_NEAR(ratio(3), 1.0, 0.10) << t.values[3];
}

TEST_F(HeapProfilerTest, StackWithManySizesIsEstimatedPerSize) {
  // 6.4 MB in small objects and 6.5 MB in large ones from one call site. Unsampled by the
  // stack's average size, the small objects would vanish from alloc_objects.
  constexpr int64_t kInterval = 16384;
  SetHeapSampleIntervalForTest(kInterval, 5);
  int64_t objects = 0;
  for (int i = 0; i < 200000; ++i) {
    size_t size = i % 2000 == 0 ? 65536 : 32;
    ::operator delete(HeapProfileTestAllocation(size));
    ++objects;
  }
  Totals t = Sum(BuildHeapProfile());
  // About 390 small samples: a standard deviation near 5 %.
  EXPECT_NEAR(static_cast<double>(t.values[0]) / static_cast<double>(objects), 1.0, 0.15);
}

TEST_F(HeapProfilerTest, GoToolPprofReadsTheProfile) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not installed";
  char dir[] = "/tmp/heap_profiler_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/heap.pprof";

  std::vector<void*> kept;
  for (int i = 0; i < 20000; ++i) kept.push_back(HeapProfileTestAllocation(2048));  // ~80 samples
  EXPECT_EQ(WriteHeapProfile(ProfileFile(path)), "");
  for (void* p : kept) ::operator delete(p);

  std::string env = "HOME=" + std::string(dir) + " GOCACHE=" + std::string(dir) + "/gocache ";
  std::string raw = RunCommand(env + "go tool pprof -raw " + path + " 2>&1");
  EXPECT_NE(raw.find("PeriodType: space bytes"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Period: 524288"), std::string::npos) << raw;
  EXPECT_NE(raw.find("alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes"), std::string::npos)
      << raw;

  // The heaviest allocator by flat alloc_space is the test's own function, not operator new.
  std::string top = RunCommand(env + "go tool pprof -top -nodecount=3 -sample_index=alloc_space " + path + " 2>&1");
  size_t header = top.find("flat%");
  ASSERT_NE(header, std::string::npos) << top;
  size_t firstRow = top.find('\n', header) + 1;
  std::string row = top.substr(firstRow, top.find('\n', firstRow) - firstRow);
  EXPECT_NE(row.find("HeapProfileTestAllocation"), std::string::npos) << top;
  if (std::system(("rm -rf " + std::string(dir)).c_str()) != 0) ADD_FAILURE() << "cleanup";
}

// pprof drops a frame whose whole name matches drop_frames, and every frame past it towards the
// leaf: the allocation machinery goes, the code that allocated stays. grep -E -x matches as pprof
// does: the pattern keeps to the syntax that RE2 and POSIX share, anchored at both ends.
TEST_F(HeapProfilerTest, DropFramesNameTheAllocationMachineryOnly) {
  const std::string pattern = BuildHeapProfile().dropFrames;
  ASSERT_EQ(pattern.find('\''), std::string::npos) << pattern;
  const std::vector<std::string> dropped = {"operator new",
                                            "operator new[]",
                                            "Arena::AllocateSlow",
                                            "Arena::Allocate",
                                            "Arena::New",
                                            "Arena::AllocateArray",
                                            "StableList::push_back",
                                            "SmallSet::Insert",
                                            "SmallVec::Grow",
                                            "std::__new_allocator::allocate",
                                            "std::allocator_traits::allocate",
                                            "__gnu_cxx::new_allocator::allocate",
                                            "std::_Vector_base::_M_allocate",
                                            "std::vector::_M_realloc_insert",
                                            "std::vector::push_back"};
  const std::vector<std::string> kept = {"CFG::CreateNode",
                                         "NewBasicBlockEdge",
                                         "LSG::NewLoop",
                                         "LSG::AddLoop",
                                         "RunState::RunState",
                                         "DFS",
                                         "main",
                                         "std::sort",
                                         "MyArena::New",
                                         "operator delete",
                                         "HeapProfileTestAllocation"};
  std::string names, want;
  for (const std::string& name : dropped) {
    names += " '" + name + "'";
    want += name + "\n";
  }
  for (const std::string& name : kept) names += " '" + name + "'";
  EXPECT_EQ(RunCommand("printf '%s\\n'" + names + " | grep -E -x '" + pattern + "'"), want) << pattern;
}

TEST_F(HeapProfilerTest, ReportsAFailedWrite) {
  ProfileFile full("/dev/full");
  if (!full.ok()) GTEST_SKIP() << full.error();
  EXPECT_EQ(WriteHeapProfile(std::move(full)), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace profile
