// gzip output: an encoded profile as one gzip stream (zlib level 1), in memory. Writes nothing:
// profile files are profile/output's.
// Not for signal handlers: allocates.
#pragma once

#include <string>

namespace profile {

// Compresses `bytes` into one gzip stream in `gz`. Returns "" or the failure's text.
std::string GzipCompress(const std::string& bytes, std::string* gz);

}  // namespace profile
