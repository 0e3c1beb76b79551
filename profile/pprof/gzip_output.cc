// gzip output: one deflate stream at level 1 (profiles are written while the program runs, so
// speed matters more than the last few percent of size), written with plain write(2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "profile/pprof/gzip_output.h"

namespace profile {
namespace {

// Works with both the GNU and the XSI strerror_r.
[[maybe_unused]] const char* ErrorText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

std::string ErrnoText(int err) {
  char buf[256] = "";
  return ErrorText(strerror_r(err, buf, sizeof buf), buf);
}

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Ends a regular file at `at` and writes on from there; pipes and devices (at < 0, or no
// ftruncate) have nothing to cut.
void CutAt(int fd, off_t at) {
  if (at >= 0 && ftruncate(fd, at) == 0) lseek(fd, at, SEEK_SET);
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
  gz->resize(deflateBound(&z, bytes.size()));
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && left > 0) {  // avail_in and avail_out are 32 bits
      z.next_in = const_cast<unsigned char*>(in);
      z.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      in += z.avail_in;
      left -= z.avail_in;
    }
    if (gz->size() == z.total_out) gz->resize(gz->size() * 2);
    z.next_out = reinterpret_cast<unsigned char*>(gz->data()) + z.total_out;
    z.avail_out = static_cast<uInt>(std::min<size_t>(gz->size() - z.total_out, 1u << 30));
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  gz->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? nullptr : "gzip compression failed";
}

}  // namespace

std::string WriteGzip(int fd, const std::string& bytes) {
  // The stream ends the file: whatever the file held from where the stream begins goes (an older
  // profile, or another writer's bytes, such as the heap profile given the CPU profile's name),
  // and a failed write cuts the file back to that place, so that no reader takes the start of a
  // stream for a damaged profile. The stream is written over the old bytes and only what is left
  // past its end is cut: freeing blocks that are about to be taken again costs a journal update and
  // more than the write itself.
  const off_t start = lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  const bool regular = start >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string gz;
  if (const char* failure = Compress(bytes, &gz)) {
    CutAt(fd, start);
    return failure;
  }
  // Blocks taken before the write: ext4 writes back a file that was truncated (as opening with
  // O_TRUNC does) when it is closed, unless its blocks are allocated already. Only a hint.
  if (regular) fallocate(fd, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(gz.size()));
  std::string error;
  if (int err = WriteAll(fd, reinterpret_cast<const unsigned char*>(gz.data()), gz.size())) error = ErrnoText(err);
  if (!error.empty()) {
    CutAt(fd, start);
  } else if (regular && st.st_size > start + static_cast<off_t>(gz.size())) {
    ftruncate(fd, start + static_cast<off_t>(gz.size()));  // the offset is there already
  }
  return error;
}

}  // namespace profile
