#include "profile/output/profile_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "profile/pprof/gzip_output.h"
#include "support/io.h"

namespace profile {
namespace {

bool Same(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// Takes the blocks for `size` bytes from the start of the file on `fd`, leaving its size as it is.
// Returns 0, also where the file system cannot reserve room, or the errno (ENOSPC: no room).
int Reserve(int fd, size_t size) {
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// A write to a pipe whose reader has gone raises SIGPIPE at the writing thread. Held off for the
// write, so that it fails with EPIPE instead; a SIGPIPE the write raised is taken back.
class HoldOffSigpipe {
 public:
  // Inactive where nothing written can be a pipe: four system calls saved on every file replaced.
  explicit HoldOffSigpipe(bool active) : active_(active) {
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~HoldOffSigpipe() {
    if (!active_) return;
    if (!wasPending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  HoldOffSigpipe(const HoldOffSigpipe&) = delete;
  HoldOffSigpipe& operator=(const HoldOffSigpipe&) = delete;

 private:
  bool active_;
  sigset_t pipe_{}, saved_{};
  bool wasPending_ = false;
};

// Opens `name` for writing without blocking on a FIFO. Sets *created when this call made the file.
int OpenForWriting(const std::string& name, bool* created) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  *created = false;
  // An existing file first, without O_CREAT: the kernel refuses O_CREAT on another user's file in
  // a sticky directory (protected_regular) that a plain open may write.
  int fd = open(name.c_str(), kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(name.c_str(), kFlags | O_CREAT, 0666);  // a dangling link's target, or a race
}

// N where `name` leads to this process's descriptor N (/dev/fd/N, /proc/self/fd/N), else -1.
// Opening such a name opens the file again, without the descriptor's O_APPEND.
int DescriptorNamed(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos || slash + 1 == name.size() || name.size() - slash > 10) return -1;
  for (size_t i = slash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
  }
  char* dir = realpath(slash == 0 ? "/" : name.substr(0, slash).c_str(), nullptr);
  if (dir == nullptr) return -1;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/", resolved = dir;
  std::free(dir);
  const bool table = resolved == own + "fd" || (resolved.rfind(own + "task/", 0) == 0 && resolved.size() > 3 &&
                                                resolved.compare(resolved.size() - 3, 3, "/fd") == 0);
  return table ? std::atoi(name.c_str() + slash + 1) : -1;
}

// A descriptor the program was given that `name` reaches (standard output or error, /dev/fd/N),
// written to through it: -1 when `st` is none's file or the descriptor is read-only.
int GivenStreamOf(const std::string& name, const struct stat& st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, DescriptorNamed(name)}) {
    struct stat s{};
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &s) == 0 && Same(s, st.st_dev, st.st_ino)) {
      return fd;
    }
  }
  return -1;
}

bool IsStandardInput(const struct stat& st) {
  struct stat s{};
  return fstat(STDIN_FILENO, &s) == 0 && Same(s, st.st_dev, st.st_ino);
}

// A directory entry `name` that a run of this program made to replace `base` and left behind:
// ".BASE.PID.N", PID no longer alive.
bool IsLeftover(const char* name, const std::string& base) {
  const size_t n = base.size();
  if (name[0] != '.' || std::strncmp(name + 1, base.c_str(), n) != 0 || name[n + 1] != '.') return false;
  char* end = nullptr;
  const long pid = std::strtol(name + n + 2, &end, 10);
  if (end == name + n + 2 || *end != '.' || pid <= 0 || pid == getpid()) return false;
  for (const char* p = end + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return end[1] != '\0' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Runs killed between making their file and renaming it leave it behind; a later run clears them.
void RemoveLeftovers(int dirFd, const std::string& base) {
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    if (IsLeftover(e->d_name, base)) unlinkat(dirFd, e->d_name, 0);
  }
  closedir(dir);
}

// The new file that replaces the old one: written without a name where the file system allows
// (O_TMPFILE), so that a run killed while writing leaves nothing, and named ".BASE.PID.N" only to
// be renamed over BASE at once.
class NewFile {
 public:
  static constexpr int kTryNamed = -1;  // the file system cannot name an unnamed file here

  // Unnamed: O_TMPFILE, named on success; named: ".BASE.PID.N" from the start.
  NewFile(int dirFd, std::string base, bool unnamed) : dirFd_(dirFd), base_(std::move(base)), unnamed_(unnamed) {}
  ~NewFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlinkat(dirFd_, temp_.c_str(), 0);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Writes `gz` into a new file with the old one's mode, owner and group. 0, kTryNamed, or an
  // errno (EPERM when the owner or group cannot be given).
  int Write(const std::string& gz, const struct stat& old) {
    if (unnamed_) {
      fd_ = openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (fd_ < 0) return kTryNamed;
    } else if (!MakeNamed()) {
      return errno;
    }
    struct stat now{};
    if (fstat(fd_, &now) != 0) return errno;
    const bool chown = now.st_uid != old.st_uid || now.st_gid != old.st_gid;
    if (chown && fchown(fd_, old.st_uid, old.st_gid) != 0) return EPERM;
    // A change of owner clears the set-ID bits: the mode is set again after one.
    if ((chown || (now.st_mode & 07777) != (old.st_mode & 07777)) && fchmod(fd_, old.st_mode & 07777) != 0) {
      return errno;
    }
    // Blocks taken before the write: ext4 writes back a new file renamed over an old one when it
    // is renamed, unless its blocks are allocated already. Only a hint: a write without room fails.
    Reserve(fd_, gz.size());
    return WriteAll(fd_, gz.data(), gz.size());
  }

  // Gives the new file BASE's name. 0, kTryNamed, or an errno; the new file is gone after a
  // failure.
  int Rename() {
    if (unnamed_ && !LinkUnnamed()) return kTryNamed;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return errno;
    if (renameat(dirFd_, temp_.c_str(), dirFd_, base_.c_str()) != 0) return errno;
    temp_.clear();
    return 0;
  }

 private:
  // Names unique among this process's writers (threads) by the counter and among processes by the
  // exclusive creation.
  template <typename Make>
  bool TryNames(Make make) {
    static std::atomic<unsigned> counter{0};
    const std::string prefix = "." + base_ + "." + std::to_string(getpid()) + ".";
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
      if (make(name)) {
        temp_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  bool MakeNamed() {
    return TryNames([&](const std::string& name) {
      fd_ = openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return fd_ >= 0;
    });
  }

  bool LinkUnnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    return TryNames([&](const std::string& name) {
      return linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0 ||
             (errno != EEXIST && linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0);
    });
  }

  int dirFd_;
  std::string base_;
  int fd_ = -1;
  bool unnamed_ = false;
  std::string temp_;  // the new file's name while it has one
};

// Replaces the file `resolved` with `gz` through its directory, opened now: a name swapped for a
// link later cannot redirect the rename, which replaces a directory entry, never what a link
// points to. Made where the entry is still the file opened at the start (`old`, inode dev/ino),
// and where that file has lost its last name and the entry is a regular file or gone: another run
// writing the same name replaced it, or it was removed, and the name takes this run's profile as
// it would have without the other. Returns 0, or why no replacement was made: the directory's
// errno (*inDirectory set), EEXIST when the entry is not one to replace, or the new file's errno.
int Replace(const std::string& resolved, dev_t dev, ino_t ino, const struct stat& old, const std::string& gz,
            bool* inDirectory) {
  const size_t slash = resolved.rfind('/');
  const std::string dir = slash == 0 ? "/" : resolved.substr(0, slash), base = resolved.substr(slash + 1);
  const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  *inDirectory = dirFd < 0;
  if (dirFd < 0) return errno;
  struct stat st{};
  const bool found = fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool still = found && Same(st, dev, ino);
  const bool lostItsName = old.st_nlink == 0 && (found ? S_ISREG(st.st_mode) : errno == ENOENT);
  int err = EEXIST;
  if (still || lostItsName) {
    RemoveLeftovers(dirFd, base);
    for (bool unnamed : {true, false}) {
      NewFile file(dirFd, base, unnamed);
      err = file.Write(gz, old);
      if (err == 0) err = file.Rename();
      if (err != NewFile::kTryNamed) break;
    }
  }
  close(dirFd);
  return err;
}

// Why a file that lost its last name while the profile ran could not be given it again: a profile
// written into it would reach no one.
std::string NamelessReason(int err, bool inDirectory) {
  const std::string removed = "the file was removed while the profile ran";
  if (inDirectory) {
    if (err == ENOENT || err == ENOTDIR) return "the file and its directory were removed while the profile ran";
    return removed + ", and its directory cannot be opened: " + ErrnoReason(err);
  }
  if (err == EEXIST) return removed + ", and its name is no longer a regular file";
  return removed + ", and making it again failed: " + ErrnoReason(err);
}

}  // namespace

std::string OverwriteWithStream(int fd, const std::string& gz) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return ErrnoReason(errno);
  const off_t size = static_cast<off_t>(gz.size());
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur) {
    return ErrnoReason(EFBIG);
  }
  if (int err = Reserve(fd, gz.size())) return ErrnoReason(err);  // no room: the old content is untouched
  if (lseek(fd, 0, SEEK_SET) != 0) return ErrnoReason(errno);
  if (int err = WriteAll(fd, gz.data(), gz.size())) {
    // Part of the old content is written over: no reader must take what is left for a profile.
    std::string reason = ErrnoReason(err);
    if (ftruncate(fd, 0) != 0) reason += " (and emptying the file failed: " + ErrnoReason(errno) + ")";
    return reason;
  }
  if (st.st_size > size && ftruncate(fd, size) != 0) {
    return "cannot cut off what followed the profile: " + ErrnoReason(errno);
  }
  return "";
}

ProfileFile::ProfileFile(const std::string& name) : name_(name) {
  fd_ = OpenForWriting(name, &created_);
  if (fd_ < 0) {
    const int err = errno;
    struct stat st{};
    if (err == ENXIO && stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      kind_ = Kind::kFifo;  // no reader yet: one may come before the profile is written
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      return;
    }
    error_ = "open " + name + ": " + ErrnoReason(err);
    return;
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  struct stat st{};
  if (fstat(fd_, &st) != 0) {
    error_ = "open " + name + ": " + ErrnoReason(errno);
    Close();
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (const int stream = GivenStreamOf(name, st); stream >= 0) {
    close(fd_);  // first: the duplicate then has a descriptor free
    fd_ = fcntl(stream, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
      error_ = "open " + name + ": " + ErrnoReason(errno);
      return;
    }
    kind_ = Kind::kStream;
    return;
  }
  kind_ = Kind::kThrough;
  if (!S_ISREG(st.st_mode) || IsStandardInput(st)) return;
  char* resolved = realpath(name.c_str(), nullptr);
  if (resolved == nullptr) return;
  resolved_ = resolved;
  std::free(resolved);
  kind_ = Kind::kReplace;
}

ProfileFile::ProfileFile(ProfileFile&& other) noexcept { *this = std::move(other); }

ProfileFile& ProfileFile::operator=(ProfileFile&& other) noexcept {
  if (this != &other) {
    Close();
    name_ = std::move(other.name_);
    error_ = std::move(other.error_);
    kind_ = std::exchange(other.kind_, Kind::kNone);
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    created_ = other.created_;
    resolved_ = std::move(other.resolved_);
  }
  return *this;
}

ProfileFile::~ProfileFile() { Close(); }

void ProfileFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  kind_ = Kind::kNone;
}

bool ProfileFile::IsNamedBy(const std::string& other) const {
  struct stat st{};
  return ok() && stat(other.c_str(), &st) == 0 && !S_ISCHR(st.st_mode) && Same(st, dev_, ino_);
}

void ProfileFile::RemoveIfCreated() {
  if (!created_) return;
  struct stat st{};
  if (lstat(name_.c_str(), &st) == 0 && Same(st, dev_, ino_)) unlink(name_.c_str());
  created_ = false;
}

std::string ProfileFile::Write(const std::string& profile) {
  if (!ok()) return "write " + name_ + ": not open";
  std::string gz;
  if (std::string failure = GzipCompress(profile, &gz); !failure.empty()) {
    Close();
    return "write " + name_ + ": " + failure;
  }
  // A file still to replace is a regular file, and so is the one a failed replacement writes over.
  HoldOffSigpipe hold(kind_ != Kind::kReplace);
  std::string reason = WriteStream(gz);
  if (!reason.empty()) {
    Close();
    return "write " + name_ + ": " + reason;
  }
  const int fd = std::exchange(fd_, -1);
  kind_ = Kind::kNone;
  if (fd >= 0 && close(fd) != 0) return "close " + name_ + ": " + ErrnoReason(errno);
  return "";
}

std::string ProfileFile::WriteStream(const std::string& gz) {
  switch (kind_) {
    case Kind::kNone:
      return "not open";
    case Kind::kStream: {
      const int err = WriteAll(fd_, gz.data(), gz.size());
      return err == 0 ? "" : ErrnoReason(err);
    }
    case Kind::kFifo: {
      fd_ = open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) return errno == ENXIO ? "no process reads the FIFO" : ErrnoReason(errno);
      struct stat st{};
      if (fstat(fd_, &st) != 0 || !Same(st, dev_, ino_)) return "no longer the FIFO it named at the start";
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      const int err = WriteAll(fd_, gz.data(), gz.size());
      return err == 0 ? "" : ErrnoReason(err);
    }
    case Kind::kReplace: {
      // Looked at twice: another run replacing the name between the first look and the write
      // takes the file's last name, and writing over it then would cut the profile under a reader
      // who opened it before.
      struct stat old{};
      bool inDirectory = false;
      for (bool again : {false, true}) {
        if (fstat(fd_, &old) != 0) return ErrnoReason(errno);
        if (old.st_nlink == 0) {  // no one could read a profile written into the file: it needs a name
          const int err = Replace(resolved_, dev_, ino_, old, gz, &inDirectory);
          return err == 0 ? "" : NamelessReason(err, inDirectory);
        }
        if (again) break;
        // The name as given must still lead to the file.
        struct stat named{};
        if (stat(name_.c_str(), &named) == 0 && Same(named, dev_, ino_) &&
            Replace(resolved_, dev_, ino_, old, gz, &inDirectory) == 0) {
          return "";
        }
      }
      return OverwriteWithStream(fd_, gz);
    }
    case Kind::kThrough: {
      struct stat st{};
      if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) return OverwriteWithStream(fd_, gz);
      const int err = WriteAll(fd_, gz.data(), gz.size());
      return err == 0 ? "" : ErrnoReason(err);
    }
  }
  return "not open";
}

}  // namespace profile
