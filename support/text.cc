/*
 * Walks text by strict UTF-8 sequences. IsValidUtf8 and EscapeInvalidUtf8 both advance by the
 * length SequenceLength returns; at 0 the first gives up, while the second escapes one byte and
 * goes on.
 */
#include "support/text.h"

#include <cstdint>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence that `text` (not empty) starts with; 0 if it starts with
// none.
size_t SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range; later ones are all 80..bf
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // For example, e0 9f bf would decode to U+07FF, which fits in two bytes.
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the loop, which reads text[i] up to length - 1.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

}  // namespace

void AppendByteEscape(unsigned char byte, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  *out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    uint64_t word;
    if (text.size() - i >= sizeof word) {
      // Copied because text.data() + i may not be aligned for a uint64_t.
      std::memcpy(&word, text.data() + i, sizeof word);
      // Bytes from 0x80 up have their top bit set, so the mask finds one in either byte order.
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const size_t length = SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string EscapeInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = SequenceLength(text.substr(i));
    if (length == 0) {
      AppendByteEscape(static_cast<unsigned char>(text[i]), &out);
      // Skips one byte only, as a valid sequence may start at the next.
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}
