// gzip output: one gzip stream (zlib level 1) written straight to a file descriptor, or put in
// place of a regular file whole.
// Not for signal handlers: allocates.
#pragma once

#include <string>

namespace profile {

// Writes `bytes` as one gzip stream to `fd`, checking every write. Does not close `fd`. Returns an
// empty string on success, otherwise the system's reason (e.g. "no space left on device"). A
// regular file ends with the stream: what it held past `fd`'s offset (an older profile, another
// writer's bytes) is dropped, and after a failure it is cut back to that offset, so that no reader
// takes the start of a stream for a damaged profile.
std::string WriteGzip(int fd, const std::string& bytes);

// Replaces the regular file `path` (a symbolic link's target, the link staying) with one gzip
// stream of `bytes`: the stream goes to a new file in the same directory (created exclusively,
// mode 0666 before the umask), which is renamed over `path` once whole. A reader, or another
// process replacing the same name, sees a whole stream or what was there before, never a part or
// a mix. Where no new file can be made there (an unwritable directory, no descriptor left, a name
// too long for the suffix), `path` is opened again and written as WriteGzip does from its start.
// Returns "" or the system's reason; after a failure `path` holds what it held (with the fallback:
// nothing), and no new file is left behind.
std::string ReplaceWithGzip(const std::string& path, const std::string& bytes);

}  // namespace profile
