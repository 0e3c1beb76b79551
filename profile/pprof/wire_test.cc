/*
 * Compares the writer's bytes, as hex text, with the expected encoding of scalar,
 * length-delimited, nested and packed fields.
 */
#include "profile/pprof/wire.h"

#include <gtest/gtest.h>

namespace profile {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(WireWriter, VarintsAndTags) {
  const struct {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, ""},  // omitted
      {1, "0801"},
      {127, "087f"},
      {128, "088001"},
      {300, "08ac02"},
      {-1, "08ffffffffffffffffff01"},
      {INT64_MIN, "0880808080808080808001"},
      {INT64_MAX, "08ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.Int(1, c.value);
    EXPECT_EQ(Hex(w.bytes()), c.hex) << c.value;
  }
  WireWriter w;
  w.Uint(16, 1);  // field numbers above 15 take a two-byte tag
  // The tag is 16 << 3 | 0 = 128, whose varint is 80 01; the value 01 follows.
  EXPECT_EQ(Hex(w.bytes()), "800101");
}

TEST(WireWriter, LengthDelimitedAndPacked) {
  WireWriter inner;
  inner.Uint(1, 150);
  WireWriter w;
  w.Bytes(6, "");
  w.Bytes(6, "ab");
  w.Message(3, inner);
  w.PackedInts(2, {0, -1, 300});
  w.PackedInts(2, {});
  // Tags are field << 3 | 2, so 6 gives 32, 3 gives 1a and 2 gives 12. Empty bytes still write a
  // zero length; the empty list adds nothing.
  EXPECT_EQ(Hex(w.bytes()),
            "3200"
            "32026162"
            "1a03089601"
            "120d00ffffffffffffffffff01ac02");
}

}  // namespace
}  // namespace profile
