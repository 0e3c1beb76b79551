// Level 1: profiles are written while the program runs, so speed matters more than the last few
// percent of size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "profile/pprof/gzip_output.h"

namespace profile {
namespace {

// Works with both the GNU and the XSI strerror_r.
[[maybe_unused]] const char* ErrorText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

// Blocks taken before the write: ext4 writes back a file that was truncated (as opening with
// O_TRUNC does) when it is closed, and a new file renamed over an old one when it is renamed,
// unless its blocks are allocated already. Only a hint.
void Preallocate(int fd, off_t at, size_t size) { fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(size)); }

// Where a stream written through a descriptor begins, and what the file holds.
struct Place {
  off_t start = -1;  // -1: no offset (a pipe)
  bool regular = false;
  off_t size = 0;
};

Place PlaceOf(int fd) {
  Place p;
  p.start = lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  p.regular = p.start >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  p.size = st.st_size;
  return p;
}

// Ends a regular file at `at` and writes on from there; pipes and devices have nothing to cut.
// Returns 0 or the errno of the cut.
int CutAt(int fd, const Place& p, off_t at) {
  if (!p.regular) return 0;
  if (ftruncate(fd, at) != 0) return errno;
  lseek(fd, at, SEEK_SET);
  return 0;
}

// A failure's reason, and that of a cut-back that failed after it: the file then keeps the part
// written, and the caller must know it is not the file it was.
std::string FailureText(const std::string& reason, int cutError) {
  return cutError == 0 ? reason : reason + " (and cutting the file back failed: " + ErrnoText(cutError) + ")";
}

// The whole stream, compressed in memory (a profile is a few kilobytes). Returns the failure's
// text, or nullptr.
const char* Compress(const std::string& bytes, std::string* gz) {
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
  return rc == Z_STREAM_END ? nullptr : "gzip compression failed";
}

// Writes the compressed stream at `p`, ending a regular file with it.
std::string PutStream(int fd, const Place& p, const std::string& gz) {
  if (p.regular) Preallocate(fd, p.start, gz.size());
  if (int err = WriteAll(fd, gz.data(), gz.size())) {
    return FailureText(ErrnoText(err), CutAt(fd, p, p.start));
  }
  const off_t end = p.start + static_cast<off_t>(gz.size());
  if (p.regular && p.size > end && ftruncate(fd, end) != 0) {  // the offset is there already
    const int err = errno;
    return "cannot cut off what followed the profile: " + ErrnoText(err);
  }
  return "";
}

}  // namespace

std::string WriteGzip(int fd, const std::string& bytes) {
  // The stream is written over the old bytes and only what is left past its end is cut: freeing
  // blocks that are about to be taken again costs a journal update and more than the write itself.
  const Place p = PlaceOf(fd);
  std::string gz;
  if (const char* failure = Compress(bytes, &gz)) return FailureText(failure, CutAt(fd, p, p.start));
  return PutStream(fd, p, gz);
}

std::string ErrnoText(int err) {
  char buf[256] = "";
  return ErrorText(strerror_r(err, buf, sizeof buf), buf);
}

std::string ErrnoReason(int err) {
  std::string text = ErrnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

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

std::string GzipCompress(const std::string& bytes, std::string* gz) {
  const char* failure = Compress(bytes, gz);
  return failure != nullptr ? failure : "";
}

}  // namespace profile
