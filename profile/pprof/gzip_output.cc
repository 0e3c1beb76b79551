// Level 1: profiles are written while the program runs, so speed matters more than the last few
// percent of size.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "profile/pprof/gzip_output.h"

namespace profile {

// The whole stream, compressed in memory (a profile is a few kilobytes).
std::string GzipCompress(const std::string& bytes, std::string* gz) {
  // A window no larger than the input finds the same matches, and a hash table to match: a
  // profile is a few kilobytes, and the default state takes about 260 KiB and clears a 64 KiB table.
  int windowBits = 9;
  while (windowBits < 15 && (size_t{1} << windowBits) < bytes.size()) ++windowBits;
  const int memLevel = std::max(1, windowBits - 7);
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, windowBits + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "cannot start gzip compression";
  }
  // One call compresses the whole profile into a buffer of deflateBound's size (never less than
  // the input's); zlib counts both in 32 bits.
  const uLong bound = deflateBound(&z, bytes.size());
  if (bound > std::numeric_limits<uInt>::max()) {
    deflateEnd(&z);
    return "profile too large to compress in one piece";
  }
  gz->resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(gz->data());
  z.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&z, Z_FINISH);
  gz->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? "" : "gzip compression failed";
}

}  // namespace profile
