/*
 * Checks both ways of ending the process and the stack that a FatalError carries. The exit tests
 * run their statement in a child process and match its status and standard error; the last test
 * catches the error here and symbolizes its two innermost addresses itself.
 */
#include "profile/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "profile/symbolizer.h"

namespace profile {
namespace {

// Must stay directly above the function: __LINE__ + 1 is the line of the Fatal call that the
// report has to name.
const int kFatalLine = __LINE__ + 1;
__attribute__((noinline)) void NumberingFails() { Fatal("numbering failed"); }

class Process : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Process, LogFatalRunsTheHookThenEndsWithItsLineAndStatus1) {
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The pattern is anchored at both ends, so any output from the atexit handler would fail the
  // match.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("atexit ran\n", stderr); });
        SetBeforeExitHook([] {
          std::fputs("profile stopped\n", stderr);
          LogLine("a line that does not end the process");
        });
        LogFatal("cannot write profile");
      },
      ::testing::ExitedWithCode(1),
      "^profile stopped\n" + stamp + "a line that does not end the process\n" + stamp + "cannot write profile\n$");
}

TEST_F(Process, ReportFatalAndExitNamesWhereItFailedAndExits2) {
  std::string where = "\nprofile::\\(anonymous namespace\\)::NumberingFails\n\t[^\n]*profile/process_test\\.cc:" +
                      std::to_string(kFatalLine) + "\n";
  EXPECT_EXIT(
      {
        SetFatalHandler(ThrowWithStack);
        try {
          NumberingFails();
        } catch (const FatalError& e) {
          ReportFatalAndExit(e);
        }
      },
      ::testing::ExitedWithCode(2), "^fatal error: numbering failed\n\n.*" + where);
}

TEST(ThrowWithStack, StackStartsAtItsCaller) {
  SetFatalHandler(ThrowWithStack);
  std::vector<uintptr_t> stack;
  try {
    NumberingFails();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "numbering failed");
    stack = e.stack;
  }
  SetFatalHandler(nullptr);
  ASSERT_GE(stack.size(), 2u);
  // A return address lies after its call; subtracting 1 lands inside the call.
  Symbols s = Symbolize({stack[0] - 1, stack[1] - 1});
  ASSERT_FALSE(s.addresses[0].frames.empty());
  ASSERT_FALSE(s.addresses[1].frames.empty());
  // Inlined frames come first, so back() is the function that physically holds the address.
  EXPECT_EQ(s.addresses[0].frames.back().name, "Fatal");
  EXPECT_EQ(s.addresses[1].frames.back().name, "profile::(anonymous namespace)::NumberingFails");
}

}  // namespace
}  // namespace profile
