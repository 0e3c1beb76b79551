/*
 * Checks the lower-casing rule on a table of messages, then end to end through ErrnoReason.
 */
#include "support/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Error lines read in lower case; a message that starts with an abbreviation keeps it.
TEST(Reason, LowerCaseUnlessAnAbbreviationStartsIt) {
  struct Case {
    std::string message, reason;
  };
  // The one-letter words "X" and "A" have no second capital to stop the change, so they are
  // lowered.
  const Case cases[] = {
      {"", ""},
      {"No space left on device", "no space left on device"},
      {"already lower case", "already lower case"},
      {"X", "x"},
      {"A file name", "a file name"},
      {"ELF header missing", "ELF header missing"},
      {"I/O error", "I/O error"},
      {"ELF", "ELF"},
      {"Input/output error", "input/output error"},
      {"Not an ELF file", "not an ELF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(LowerCaseReason(c.message), c.reason);
  }
  // The expected text is the C library's own, lowered, so it depends on that wording.
  EXPECT_EQ(ErrnoReason(ENOSPC), "no space left on device");
  EXPECT_EQ(ErrnoReason(EPIPE), "broken pipe");
}

}  // namespace
