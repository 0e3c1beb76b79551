#include "profile/output/profile_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "profile/pprof/gzip_output.h"
#include "testing/temp_files.h"

namespace profile {
namespace {

// Bytes that do not compress, so that a stream's size follows its input's.
std::string Noise(size_t size, uint64_t x) {
  std::string bytes;
  while (bytes.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes += static_cast<char>(x);
  }
  return bytes;
}

std::string GzipOf(const std::string& bytes) {
  std::string gz;
  EXPECT_EQ(GzipCompress(bytes, &gz), "");
  return gz;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string WriteProfile(const std::string& path, const std::string& bytes) {
  ProfileFile file(path);
  if (!file.ok()) return file.error();
  return file.Write(bytes);
}

// Two writers replacing one name at once, as two runs in one directory do, and a reader meeting the
// file at any moment: it holds one whole stream, never the start of one or a mix of two. Writing
// over the file and cutting it back, as the heap profile once was, fails here within a few rounds.
TEST(ProfileFile, WritersAtOnceLeaveOneWholeStream) {
  TempDir dir;
  const std::string small = Noise(30000, 1), large = Noise(90000, 2);
  const std::string gzSmall = GzipOf(small), gzLarge = GzipOf(large);
  const std::string path = dir.File("p.gz");
  ASSERT_EQ(WriteProfile(path, small), "");
  std::atomic<int> writing{2}, failures{0};
  auto writer = [&](const std::string* bytes) {
    for (int i = 0; i < 100; ++i) {
      if (!WriteProfile(path, *bytes).empty()) failures.fetch_add(1);
    }
    writing.fetch_sub(1);
  };
  std::thread a(writer, &small), b(writer, &large);
  int reads = 0, broken = 0;
  while (writing.load() > 0) {
    const std::string seen = ReadFile(path);
    broken += seen != gzSmall && seen != gzLarge;
    ++reads;
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  const std::string last = ReadFile(path);
  EXPECT_TRUE(last == gzSmall || last == gzLarge);
  EXPECT_EQ(Entries(dir.File("")), std::vector<std::string>{"p.gz"});  // no new file left
}

// A symbolic link stays and its target is replaced in the target's directory, keeping the target's
// mode and, where this process may give them, its owner and group.
TEST(ProfileFile, ReplacesALinksTargetKeepingModeAndOwner) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("sub"));
  WriteFile(dir.File("sub/target"), "old");
  ASSERT_EQ(chmod(dir.File("sub/target").c_str(), 0640), 0);
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (nobody != nullptr) {
    ASSERT_EQ(chown(dir.File("sub/target").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  struct stat before{};
  ASSERT_EQ(stat(dir.File("sub/target").c_str(), &before), 0);
  ASSERT_EQ(symlink("sub/target", dir.File("link").c_str()), 0);
  EXPECT_EQ(WriteProfile(dir.File("link"), "profile"), "");
  struct stat st{};
  ASSERT_EQ(lstat(dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir.File("sub/target")), GzipOf("profile"));
  ASSERT_EQ(stat(dir.File("sub/target").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino);  // replaced, not written over
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
  EXPECT_EQ(Entries(dir.File("")), (std::vector<std::string>{"link", "sub"}));
  EXPECT_EQ(Entries(dir.File("sub")), std::vector<std::string>{"target"});
}

// Where the name was swapped for a link to another file after the start, the profile goes into the
// file opened at the start and the other file is left alone.
TEST(ProfileFile, ANameSwappedForALinkIsNotFollowed) {
  TempDir dir;
  const std::string path = dir.File("p.gz"), other = dir.File("other");
  WriteFile(other, "someone else's");
  ProfileFile file(path);
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_EQ(rename(path.c_str(), dir.File("moved").c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(file.Write("profile"), "");
  EXPECT_EQ(ReadFile(other), "someone else's");
  EXPECT_EQ(ReadFile(dir.File("moved")), GzipOf("profile"));
}

// Where no new file can be made beside it (here: a name too long for the suffix), the file is
// written over from its start and ends with the stream.
TEST(ProfileFile, WritesOverTheFileWhereNoNewFileCanBeMade) {
  TempDir dir;
  const std::string path = dir.File(std::string(250, 'n'));
  WriteFile(path, std::string(100000, 'x'));
  struct stat before{}, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(WriteProfile(path, "profile"), "");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(path), GzipOf("profile"));
  EXPECT_EQ(Entries(dir.File("")).size(), 1u);
}

// A stream the file size limit stops: neither the new file nor the fallback's write over the old
// one begins, and the old profile is left as it was.
TEST(ProfileFile, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string replaced = dir.File("p.gz"), overwritten = dir.File(std::string(250, 'n'));
  WriteFile(replaced, "kept");
  WriteFile(overwritten, "kept");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1000;  // past the gzip header, short of the stream
  void (*savedXfsz)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string reasons[] = {WriteProfile(replaced, Noise(100000, 3)), WriteProfile(overwritten, Noise(100000, 3))};
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedXfsz);
  EXPECT_EQ(reasons[0], "write " + replaced + ": file too large");
  EXPECT_EQ(reasons[1], "write " + overwritten + ": file too large");
  EXPECT_EQ(ReadFile(replaced), "kept");
  EXPECT_EQ(ReadFile(overwritten), "kept");
  EXPECT_EQ(Entries(dir.File("")).size(), 2u);
}

// A FIFO is opened without blocking: with no reader when the profile is written, a failure; a
// reader that comes after the start gets the whole stream.
TEST(ProfileFile, AFifoNeedsAReaderByTheWrite) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ProfileFile unread(fifo);
  ASSERT_TRUE(unread.ok()) << unread.error();
  EXPECT_EQ(unread.Write("profile"), "write " + fifo + ": no process reads the FIFO");

  ProfileFile file(fifo);
  ASSERT_TRUE(file.ok());
  const std::string bytes = Noise(200000, 4);  // more than a pipe holds
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::atomic<bool> done{false};
  std::string result;
  std::thread write([&] {
    result = file.Write(bytes);
    done.store(true);
  });
  std::string got;
  char buf[4096];
  for (;;) {
    const bool finished = done.load();  // read before: what it wrote is in the pipe by now
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (finished) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  write.join();
  close(reader);
  EXPECT_EQ(result, "");
  EXPECT_EQ(got, GzipOf(bytes));
}

// A file that lost its last name before the write gets the name again, or the write fails: a
// profile in a file without a name would reach no one.
TEST(ProfileFile, AFileRemovedBeforeTheWriteIsNamedAgainOrFails) {
  struct Case {
    const char* what;
    void (*remove)(const std::string& dir);  // sub/p.gz is open
    std::string reason;                      // after "write DIR/sub/p.gz: "
  };
  const Case cases[] = {
      {"the file", [](const std::string& dir) { std::filesystem::remove(dir + "/sub/p.gz"); }, ""},
      {"the file and its directory", [](const std::string& dir) { std::filesystem::remove_all(dir + "/sub"); },
       "the file and its directory were removed while the profile ran"},
      {"the file, a directory made under its name",
       [](const std::string& dir) {
         std::filesystem::remove(dir + "/sub/p.gz");
         std::filesystem::create_directory(dir + "/sub/p.gz");
       },
       "the file was removed while the profile ran, and its name is no longer a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    const std::string path = dir.File("sub/p.gz");
    ProfileFile file(path);
    ASSERT_TRUE(file.ok()) << file.error();
    c.remove(dir.path());
    EXPECT_EQ(file.Write("profile"), c.reason.empty() ? "" : "write " + path + ": " + c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(ReadFile(path), GzipOf("profile"));
    }
  }
}

// A failed write says the system's reason, in the lower case of error lines.
TEST(ProfileFile, AFailedWriteSaysWhy) {
  ProfileFile full("/dev/full");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full.Write("profile"), "write /dev/full: no space left on device");
  EXPECT_FALSE(full.ok());
}

// A reader gone before the write is a failed write, not the end of the process by SIGPIPE.
TEST(ProfileFile, AReaderGoneIsAFailedWrite) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ProfileFile file(fifo);
  ASSERT_TRUE(file.ok());
  close(reader);
  EXPECT_EQ(file.Write("profile"), "write " + fifo + ": broken pipe");
}

// A name for one of the process's descriptors is written through that descriptor at its
// position, like standard output: an appending one keeps what its file had, nothing is renamed.
TEST(ProfileFile, ANameForADescriptorIsWrittenThroughIt) {
  struct Case {
    const char* name;  // %d: the descriptor
    int flags;
  };
  const Case cases[] = {
      {"/dev/fd/%d", O_WRONLY | O_APPEND},
      {"/proc/self/fd/%d", O_WRONLY | O_APPEND},
      {"/dev/fd/%d", O_WRONLY},  // at its position: the end, where the log was read to
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string log = dir.File("log");
    WriteFile(log, "before\n");
    const int fd = open(log.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), 7);
    struct stat before{}, after{};
    ASSERT_EQ(fstat(fd, &before), 0);
    char name[64];
    std::snprintf(name, sizeof name, c.name, fd);
    SCOPED_TRACE(std::string(name) + ((c.flags & O_APPEND) != 0 ? " appending" : ""));
    EXPECT_EQ(WriteProfile(name, "profile"), "");
    close(fd);
    EXPECT_EQ(ReadFile(log), "before\n" + GzipOf("profile"));
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Entries(dir.File("")), std::vector<std::string>{"log"});
  }
}

// Names that reach one file by another path are that file; a character device is no file to spoil.
TEST(ProfileFile, KnowsItsFileByAnyName) {
  TempDir dir;
  ProfileFile file(dir.File("x"));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(symlink("x", dir.File("link").c_str()), 0);
  ASSERT_EQ(link(dir.File("x").c_str(), dir.File("hard").c_str()), 0);
  EXPECT_TRUE(file.IsNamedBy(dir.File("./x")));
  EXPECT_TRUE(file.IsNamedBy(dir.File("link")));
  EXPECT_TRUE(file.IsNamedBy(dir.File("hard")));
  EXPECT_FALSE(file.IsNamedBy(dir.File("y")));
  ProfileFile null("/dev/null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.IsNamedBy("/dev/null"));
  file.RemoveIfCreated();  // this object made "x": the name goes, the other link stays
  EXPECT_FALSE(std::filesystem::exists(dir.File("x")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("hard")));
}

}  // namespace
}  // namespace profile
