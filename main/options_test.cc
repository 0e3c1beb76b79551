/*
 * Runs ParseOptions over a table of accepted argument lists and compares the two resulting file
 * names with the expected ones.
 */
#include "main/options.h"

#include <gtest/gtest.h>

namespace {

TEST(Options, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    // The default name where the arguments set none; "" where they give an empty value.
    std::string cpu, mem;
  };
  const Case cases[] = {
      {{}, "cpu.pprof", "mem.prof"},
      {{"-cpuprofile=a", "-memprofile", "b"}, "a", "b"},
      {{"--cpuprofile", "a=b", "--memprofile="}, "a=b", ""},
      {{"-cpuprofile=", "x", "-memprofile=b"}, "", "mem.prof"},  // stops at the first non-option
      {{"-cpuprofile=a", "--", "-memprofile=b"}, "a", "mem.prof"},
      {{"-cpuprofile=a", "-", "-memprofile=b"}, "a", "mem.prof"},
      {{"-cpuprofile=a", "-cpuprofile=c"}, "c", "mem.prof"},
      {{"-memprofile", "-cpuprofile=z"}, "cpu.pprof", "-cpuprofile=z"},  // the next argument is the value
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a name set by one row cannot hide the next row's default.
    Options o;
    EXPECT_EQ(ParseOptions(c.args, o).outcome, ParseResult::kOk);
    EXPECT_EQ(o.cpuprofile, c.cpu);
    EXPECT_EQ(o.memprofile, c.mem);
  }
}

}  // namespace
