// gzip output: one gzip stream (zlib level 1) written straight to a file descriptor.
// Not for signal handlers: allocates.
#pragma once

#include <string>

namespace profile {

// Writes `bytes` as one gzip stream (zlib level 1) to `fd`, checking every write. Does not close
// `fd`. Returns an empty string on success, otherwise the system's reason (e.g. "no space left on
// device"). A regular file ends with the stream: what it held past `fd`'s offset is dropped, and
// after a failure it is cut back to that offset.
std::string WriteGzip(int fd, const std::string& bytes);

}  // namespace profile
