// The frame-pointer capture against libgcc's unwinder on stacks of several shapes. The shapes
// that can take the fast path run from this file's own main, before the test runner's frames
// (built without frame pointers) are on the stack. The ranges the walk trusts come from this
// executable's frame table, as a profile's start hands them down.
#include "profile/unwind/unwind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "profile/symbolize/frame_table.h"
#include "profile/unwind/without_frame_pointer.h"

namespace profile {
namespace {

constexpr size_t kMax = 256;

struct Captured {
  std::vector<uintptr_t> fast;
  std::vector<uintptr_t> exact;
  bool fellBack = false;
};

// Skips its own return address, so both report the same frames whatever the call sites.
[[gnu::noinline]] Captured CaptureBoth(size_t max, size_t skip) {
  uintptr_t fast[kMax];
  uintptr_t exact[kMax];
  uint64_t before = FastCaptureFallbacks();
  size_t nFast = CaptureReturnAddressesFast(fast, max, skip + 1);
  bool fellBack = FastCaptureFallbacks() != before;
  size_t nExact = CaptureReturnAddresses(exact, max, skip + 1);
  return {{fast, fast + nFast}, {exact, exact + nExact}, fellBack};
}

// The empty asm after the call keeps it from becoming a jump, so each level keeps its frame.
[[gnu::noinline]] void Recurse(int depth, size_t max, size_t skip, Captured* out) {
  if (depth == 0) {
    *out = CaptureBoth(max, skip);
  } else {
    Recurse(depth - 1, max, skip, out);
  }
  asm volatile("" ::: "memory");
}

Captured InRecursion(size_t max, size_t skip) {
  Captured c;
  Recurse(40, max, skip, &c);
  return c;
}

Captured InSortComparator() {
  Captured c;
  std::vector<int> v(64);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((i * 37) % 64);
  bool done = false;
  std::sort(v.begin(), v.end(), [&](int a, int b) {
    if (!done) {
      c = CaptureBoth(kMax, 0);
      done = true;
    }
    return a < b;
  });
  return c;
}

Captured InAllocatingFunction() {
  Captured c;
  char padding[256] = {};  // too big to store inline: std::function allocates
  std::function<void()> f = [&c, padding] {
    asm volatile("" : : "r"(padding) : "memory");
    c = CaptureBoth(kMax, 0);
  };
  f();
  return c;
}

Captured InFrameWithoutFramePointer() {
  Captured c;
  CallWithoutFramePointer([](void* out) { *static_cast<Captured*>(out) = CaptureBoth(kMax, 0); }, &c);
  return c;
}

// The last comparison's stack is kept: the sanitizers' qsort, which clang links into the
// executable, calls the comparator itself before handing the sort to the C library's.
Captured gQsortCapture;
Captured InQsortComparator() {
  int v[16];
  for (int i = 0; i < 16; ++i) v[i] = (i * 7) % 16;
  gQsortCapture = {};
  std::qsort(v, 16, sizeof v[0], [](const void* a, const void* b) {
    gQsortCapture = CaptureBoth(kMax, 0);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  });
  return gQsortCapture;
}

Captured InAnotherThread() {
  Captured c;
  std::thread([&c] { c = InRecursion(kMax, 0); }).join();
  return c;
}

size_t g_recordRanges = 0;

std::map<std::string, Captured>& FromMain() {
  static std::map<std::string, Captured> runs;
  return runs;
}

void ExpectSame(const Captured& c) {
  ASSERT_FALSE(c.exact.empty());
  EXPECT_EQ(c.fast, c.exact);
}

TEST(FastCaptureTest, FollowsFramePointersThroughOurCode) {
  ASSERT_GT(g_recordRanges, 0u) << "no frame-record ranges in this executable's frame table";
  for (const char* shape : {"recursion", "recursion, cut short", "recursion, skipping", "sort", "function"}) {
    SCOPED_TRACE(shape);
    const Captured& c = FromMain().at(shape);
    ExpectSame(c);
    EXPECT_FALSE(c.fellBack);
  }
  EXPECT_EQ(FromMain().at("recursion, cut short").exact.size(), 10u);
  // Reaches the process start: the whole stack, down to the entry point.
  EXPECT_GT(FromMain().at("recursion").exact.size(), 40u);
}

TEST(FastCaptureTest, FallsBackWhereFramePointersCannotBeFollowed) {
  for (const char* shape : {"no frame pointer", "qsort", "thread", "recursion, no ranges yet"}) {
    SCOPED_TRACE(shape);
    const Captured& c = FromMain().at(shape);
    ExpectSame(c);
    EXPECT_TRUE(c.fellBack);
  }
}

TEST(FastCaptureTest, AgreesUnderTheTestRunner) {
  ExpectSame(InRecursion(kMax, 0));
  ExpectSame(InRecursion(12, 3));
  ExpectSame(InSortComparator());
  ExpectSame(InAnotherThread());
}

}  // namespace
}  // namespace profile

int main(int argc, char** argv) {
  using namespace profile;
  auto& runs = FromMain();
  // Without the ranges the walk trusts no frame.
  runs["recursion, no ranges yet"] = InRecursion(kMax, 0);
  // The build adds the table after the test list is taken: that run has none.
  uint64_t bias = 0;
  if (const FrameTable* table = ExecutableFrameTable(&bias)) {
    g_recordRanges = table->frameRecordCount();
    SetFrameRecordRanges(table->frameRecords(), table->frameRecordCount(), bias + table->frameRecordBase());
  }
  // The first capture that reaches below main learns the fixed frames of the process start.
  InRecursion(kMax, 0);
  runs["recursion"] = InRecursion(kMax, 0);
  runs["recursion, cut short"] = InRecursion(10, 0);
  runs["recursion, skipping"] = InRecursion(kMax, 43);
  runs["sort"] = InSortComparator();
  runs["function"] = InAllocatingFunction();
  runs["no frame pointer"] = InFrameWithoutFramePointer();
  runs["qsort"] = InQsortComparator();
  runs["thread"] = InAnotherThread();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
