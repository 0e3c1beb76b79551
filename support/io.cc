/*
 * Loops over partial writes to a descriptor, and turns errno values into error-line text by way of
 * strerror_r and LowerCaseReason.
 */
#include "support/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Works with both the GNU and the XSI strerror_r.
[[maybe_unused]] const char* ErrorText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
// The return type of strerror_r picks the overload; GNU's may point to text outside buf.
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

}  // namespace

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string ErrnoReason(int err) {
  char buf[256] = "";
  return LowerCaseReason(ErrorText(strerror_r(err, buf, sizeof buf), buf));
}

std::string LowerCaseReason(std::string message) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (message.empty() || !upper(message[0])) return message;
  // In "I/O error" the O at index 2 keeps the message as it is; "Not an ELF file" reaches the
  // space first.
  for (size_t i = 1; i < message.size() && message[i] != ' '; ++i) {
    if (upper(message[i])) return message;
  }
  message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}
