/*
 * Runs the functions that end the process in child processes, matching exit status and standard
 * error, and checks within the test process that a fatal error's stack begins where it was raised.
 * NumberingFails is the known point of failure for both stack checks. The death test installs the
 * fatal handler in its child only, while the other test has to take it out again itself.
 */
#include "main/exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "profile/profile.h"
#include "testing/emulator.h"

namespace {

// Must stay directly above NumberingFails: the value is the line of its Fatal call, which the
// symbolized stack has to show.
const int kFatalLine = __LINE__ + 1;
__attribute__((noinline)) void NumberingFails() { Fatal("numbering failed"); }

class Exit : public ::testing::Test {
 protected:
  // An emulator runs the test but no program the test executes: there the child is forked only.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, profile::RunsEmulated() ? "fast" : "threadsafe"); }
};

TEST_F(Exit, LogFatalEndsWithItsLineAndStatus1WithoutAtexitHandlers) {
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The pattern is anchored at both ends, so any output from the atexit handler would break the
  // match.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("atexit ran\n", stderr); });
        LogLine("a line that does not end the process");
        LogFatal("cannot write profile");
      },
      ::testing::ExitedWithCode(1),
      "^" + stamp + "a line that does not end the process\n" + stamp + "cannot write profile\n$");
}

// A failure line stays one line whatever a file's name holds; ordinary bytes are kept as they are.
TEST_F(Exit, LogFatalWritesControlBytesEscaped) {
  struct Case {
    std::string text, line;  // the line as a regular expression
  };
  // Four backslashes here match one in the output. The last text holds a real backslash and an n,
  // which are ordinary bytes and stay as they are.
  const Case cases[] = {
      {"open out/cpu.pprof: no such file", "open out/cpu\\.pprof: no such file"},
      {"open a\nb: x", "open a\\\\nb: x"},
      {"open \t\r\x01\x1f\x7f: x", "open \\\\t\\\\r\\\\x01\\\\x1f\\\\x7f: x"},
      {"open caf\xc3\xa9 \\n: x", "open caf\xc3\xa9 \\\\n: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(LogFatal(c.text), ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ " + c.line + "\n$");
  }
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
  // Frame 0 is Fatal and frame 1 its caller; ThrowWithStack leaves its own frame out.
  const std::string text = profile::SymbolizedStack({stack[0], stack[1]});
  EXPECT_EQ(text.rfind("Fatal\n\t", 0), 0u) << text;
  EXPECT_NE(text.find("\n(anonymous namespace)::NumberingFails\n\t"), std::string::npos) << text;
}

}  // namespace
