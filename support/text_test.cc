#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Valid UTF-8 comes back as it is; each byte of what is not becomes \xHH, the valid bytes around it
// kept.
TEST(Utf8, InvalidBytesEscapedValidTextKept) {
  struct Case {
    std::string text, escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII, longer than eight bytes", "plain ASCII, longer than eight bytes"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // 2, 3, 4 bytes
      {"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},  // bounds
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                                                          // U+10FFFF
      {"/tmp/loop\xff-bench", "/tmp/loop\\xff-bench"},
      {"12345678\x80", "12345678\\x80"},  // a lone continuation byte after a word of ASCII
      {"ab\xe2\x82", "ab\\xe2\\x82"},     // cut short at the end
      {"\xe2\x82 c", "\\xe2\\x82 c"},     // cut short before ASCII
      {"\xc0\xaf \xe0\x9f\xbf \xf0\x8f\xbf\xbf", "\\xc0\\xaf \\xe0\\x9f\\xbf \\xf0\\x8f\\xbf\\xbf"},  // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                                            // a surrogate
      {"\xf4\x90\x80\x80 \xf5\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80"},                               // past U+10FFFF
      {"\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\\xff\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.escaped);
    EXPECT_EQ(EscapeInvalidUtf8(c.text), c.escaped);
  }
}

}  // namespace
