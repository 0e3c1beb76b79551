#include "main/exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "profile/profile.h"

namespace {

const int kFatalLine = __LINE__ + 1;
__attribute__((noinline)) void NumberingFails() { Fatal("numbering failed"); }

class Exit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Exit, LogFatalEndsWithItsLineAndStatus1WithoutAtexitHandlers) {
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("atexit ran\n", stderr); });
        LogLine("a line that does not end the process");
        LogFatal("cannot write profile");
      },
      ::testing::ExitedWithCode(1),
      "^" + stamp + "a line that does not end the process\n" + stamp + "cannot write profile\n$");
}

TEST_F(Exit, ReportFatalAndExitNamesWhereItFailedAndExits2) {
  std::string where =
      "\n\\(anonymous namespace\\)::NumberingFails\n\t[^\n]*main/exit_test\\.cc:" + std::to_string(kFatalLine) + "\n";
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
  const std::string text = profile::SymbolizedStack({stack[0], stack[1]});
  EXPECT_EQ(text.rfind("Fatal\n\t", 0), 0u) << text;
  EXPECT_NE(text.find("\n(anonymous namespace)::NumberingFails\n\t"), std::string::npos) << text;
}

}  // namespace
