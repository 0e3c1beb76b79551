// Linked into the symbolizer's tests built with a frame table, as the benchmark is: the table must
// be found and match, or those tests would only cover libdwfl again.
#include <gtest/gtest.h>

#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/symbolizer.h"
#include "testing/symbol_fixture.h"

namespace profile {
namespace {

TEST(ExecutableFrameTable, FoundAndMatchingThisExecutable) {
  uint64_t bias = 0;
  const FrameTable* table = ExecutableFrameTable(&bias);
  ASSERT_NE(table, nullptr);
  symtest::Stack stack = symtest::Outer();
  Symbols s = Symbolize({stack.leaf});
  ASSERT_EQ(s.objects.size(), 1u);
  EXPECT_EQ(table->buildId(), s.objects[0].buildId);
  std::vector<SourceFrame> frames;
  table->Lookup(stack.leaf - bias, &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].name, "symtest::InlinedCallee");
}

}  // namespace
}  // namespace profile
