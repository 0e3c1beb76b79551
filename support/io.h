// Writing to a descriptor, and the text of a failed system call: the one write loop that the
// profile files and the program's own lines share, and the lower-case reason of every error line.
#pragma once

#include <cstddef>
#include <string>

// Writes all of `data` to `fd` from its position, again after EINTR. Returns 0 or the errno of
// the failed write. Allocates nothing: safe on the out-of-memory path and in a signal handler.
int WriteAll(int fd, const char* data, size_t size);

// The system's text for `err` in the lower-case form of error lines ("no space left on device").
// Thread-safe; allocates.
std::string ErrnoReason(int err);

// A system's or a library's message in the same form: its first letter lowered, unless the first
// word is an abbreviation ("ELF header missing", "I/O error" stay as they are).
std::string LowerCaseReason(std::string message);
