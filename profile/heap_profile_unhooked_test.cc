// A program linked without the allocation hooks keeps the C++ library's operator new and delete,
// as one does under a tool that replaces them (valgrind): its heap profile must say why it is empty.
#include <gtest/gtest.h>

#include <string>

#include "profile/heap_profile.h"
#include "profile/profile.h"

namespace profile {
namespace {

TEST(HeapProfileWithoutHooksTest, SaysWhyItHasNoSamples) {
  const std::string note = StartHeapSampling();
  EXPECT_NE(note.find("heap profile: no samples (operator new and delete are not this program's own"),
            std::string::npos)
      << note;
  // Far more than one sampling interval, none of which the sampler sees.
  for (int i = 0; i < 64; ++i) {
    void* p = ::operator new(1 << 20);
    asm volatile("" : : "r"(p) : "memory");
    ::operator delete(p);
  }
  const ProfileData data = BuildHeapProfile();
  EXPECT_TRUE(data.samples.empty());
  ASSERT_EQ(data.comments.size(), 1u);
  EXPECT_EQ(data.comments[0], note);
}

}  // namespace
}  // namespace profile
