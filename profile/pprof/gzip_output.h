// gzip output: one gzip stream (zlib level 1), in memory or written straight to a file descriptor.
// Profile files by name are profile/output's.
// Not for signal handlers: allocates.
#pragma once

#include <cstddef>
#include <string>

namespace profile {

// Writes `bytes` as one gzip stream to `fd`, checking every write. Does not close `fd`. Returns an
// empty string on success, otherwise the system's reason (e.g. "no space left on device"). A
// regular file ends with the stream: what it held past `fd`'s offset (an older profile, another
// writer's bytes) is dropped, and after a failure it is cut back to that offset, so that no reader
// takes the start of a stream for a damaged profile.
std::string WriteGzip(int fd, const std::string& bytes);

// Writes all of `data` to `fd`, again after EINTR. Returns 0 or the errno of the failed write.
int WriteAll(int fd, const char* data, size_t size);

// strerror's text for `err`, thread-safe ("No space left on device").
std::string ErrnoText(int err);

// The same in the lower-case form of error lines ("no space left on device").
std::string ErrnoReason(int err);

// Compresses `bytes` into one gzip stream in `gz`. Returns "" or the failure's text.
std::string GzipCompress(const std::string& bytes, std::string* gz);

}  // namespace profile
