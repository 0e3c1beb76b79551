// Text for readers that take bytes as they are not: a byte written as \xHH, and UTF-8 made valid
// for readers that require it (the pprof format's strings).
#pragma once

#include <string>
#include <string_view>

// Appends `\xHH` (lowercase hex) for `byte` to `out`.
void AppendByteEscape(unsigned char byte, std::string* out);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
// ASCII is checked eight bytes at a time.
bool IsValidUtf8(std::string_view text);

// `text` with each byte that is not part of a valid UTF-8 sequence written as \xHH; valid text
// comes back as it is.
std::string EscapeInvalidUtf8(std::string_view text);
