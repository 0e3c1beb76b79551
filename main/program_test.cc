// The real executables over argument vectors: standard output, standard error, exit status and
// the files left behind.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "testing/cpu_clocks.h"
#include "testing/deny_syscalls.h"
#include "testing/logger_lines.h"
#include "testing/run_program.h"

namespace fs = std::filesystem;

namespace {

using Child = profile::ChildSetup;
using Outcome = profile::ProgramOutcome;
using profile::ReadFile;
using profile::RunProgram;

// The sum of a profile's first values: a CPU profile's samples/count; -1 where unreadable.
long CpuSamples(const fs::path& p) {
  const std::string script =
      "import gzip, os, sys\n"
      "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
      "import check_pprof_file as c\n"
      "p = c.message(gzip.decompress(open(sys.argv[2], 'rb').read()))\n"
      "print(sum(c.message(s, repeated=(1, 2)).get(2, [0])[0] for s in p.get(2, [])))\n";
  FILE* f = popen(("python3 -c \"" + script + "\" '" CHECK_PPROF_FILE "' '" + p.string() + "'").c_str(), "r");
  long n = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld", &n) != 1) n = -1;
    pclose(f);
  }
  return n;
}

// The file name of a profile's first mapping, the main program's, as hex; "" where unreadable.
std::string MainMappingHex(const fs::path& p) {
  const std::string script =
      "import gzip, os, sys\n"
      "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
      "import check_pprof_file as c\n"
      "p = c.message(gzip.decompress(open(sys.argv[2], 'rb').read()))\n"
      "print(p[6][c.message(p[3][0]).get(5, [0])[0]].hex())\n";
  FILE* f = popen(("python3 -c \"" + script + "\" '" CHECK_PPROF_FILE "' '" + p.string() + "'").c_str(), "r");
  std::string hex;
  if (f != nullptr) {
    char buf[8192];
    if (std::fgets(buf, sizeof buf, f) != nullptr) hex = buf;
    pclose(f);
  }
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return hex;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) out += {kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 15]};
  return out;
}

// Rewrites the header of the frame table's section in the ELF file at `path`.
void DamageFrameTableHeader(const fs::path& path, const std::function<void(Elf64_Shdr*)>& damage) {
  std::string bytes = ReadFile(path);
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  Elf64_Shdr names;
  std::memcpy(&names, bytes.data() + eh.e_shoff + eh.e_shstrndx * sizeof names, sizeof names);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    char* at = bytes.data() + eh.e_shoff + i * sizeof(Elf64_Shdr);
    Elf64_Shdr sh;
    std::memcpy(&sh, at, sizeof sh);
    if (std::strcmp(bytes.c_str() + names.sh_offset + sh.sh_name, ".loopbench.frames") != 0) continue;
    damage(&sh);
    std::memcpy(at, &sh, sizeof sh);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loopbench-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / "run";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    for (const fs::path& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    fs::remove_all(root_);
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A complete gzip stream holding a well-formed profile message; with `name`, a function named so
  // where it holds samples (a default run is some tens of ms of CPU: at 100 Hz it may have none).
  static bool IsProfile(const fs::path& p, const std::string& name = "") {
    const std::string expect = name.empty() || CpuSamples(p) == 0 ? "" : " --expect '" + name + "'";
    return fs::exists(p) && fs::file_size(p) > 20 &&
           std::system(("python3 '" CHECK_PPROF_FILE "' '" + p.string() + "'" + expect + " >/dev/null").c_str()) == 0;
  }

  // The child's user for a run that must not pass every permission check: nobody, running a copy
  // of the program that nobody can reach, when this test runs as root; otherwise this user.
  // False when root has no user "nobody" to drop to.
  bool PrepareUnprivileged(Child* child, std::string* exe) {
    *exe = LOOPBENCH_EXE;
    if (geteuid() != 0) return true;
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return false;
    const group* gr = getgrnam("nogroup");
    child->uid = pw->pw_uid;
    child->gid = gr != nullptr ? gr->gr_gid : pw->pw_gid;
    fs::permissions(root_, fs::perms(0755));
    *exe = (root_ / "loopbench").string();
    if (!fs::exists(*exe)) fs::copy_file(LOOPBENCH_EXE, *exe);
    fs::permissions(*exe, fs::perms(0755));
    return true;
  }

  fs::path root_, dir_;
  std::vector<fs::path> mounts_;  // bind mounts to undo
};

const std::string kLoops = "# of loops: 76001 (including 1 artificial root node)\n";

std::string Usage() {
  return std::string("Usage of ") + LOOPBENCH_EXE + ":\n" +
         "  -cpuprofile string\n"
         "    \twrite cpu profile to this file (default \"cpu.pprof\")\n"
         "  -memprofile string\n"
         "    \twrite memory profile to this file (default \"mem.prof\")\n";
}

TEST_F(Program, OptionErrorsAndHelpDoNothingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"--nope=1", "-cpuprofile="}, 2, "flag provided but not defined: -nope\n" + Usage()},
      {{"-cpuprofile"}, 2, "flag needs an argument: -cpuprofile\n" + Usage()},
      {{"-cpuprofile=", "--memprofile"}, 2, "flag needs an argument: -memprofile\n" + Usage()},
      {{"---cpuprofile=x"}, 2, "bad flag syntax: ---cpuprofile=x\n" + Usage()},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + Usage()},
      {{"-h"}, 0, Usage()},
      {{"-help"}, 0, Usage()},
      {{"--h"}, 0, Usage()},
      {{"--help", "-x"}, 0, Usage()},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(LOOPBENCH_EXE, c.args, dir_);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(Files().empty());
  }
}

// Which files a normal run leaves, and whether it prints the loop count.
TEST_F(Program, ProfilesFollowTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::string out;
  };
  const Case cases[] = {
      {{"-cpuprofile=", "-memprofile="}, {}, kLoops},
      {{"--cpuprofile", "", "--memprofile", "", "rest", "-x"}, {}, kLoops},
      {{"-memprofile="}, {"cpu.pprof"}, kLoops},
      {{"-cpuprofile", "c.prof", "--", "-x"}, {"c.prof", "mem.prof"}, ""},
      {{}, {"cpu.pprof", "mem.prof"}, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Outcome o = RunProgram(LOOPBENCH_EXE, c.args, dir_);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Files(), c.files);
    for (const std::string& f : c.files) EXPECT_TRUE(IsProfile(dir_ / f)) << f;
  }
}

// What a run left under a profile's name.
enum class Left { kNothing, kEmpty, kProfile, kPartial };

// Profile files that cannot be created or written: status 1 and the logger's lines, each after its
// time stamp. A running CPU profile is completed first; a profile whose write failed is left
// empty, never as the beginning of a gzip stream.
TEST_F(Program, ProfileFileFailures) {
  const std::string longName(256, 'n');  // one component past NAME_MAX
  std::string longPath;                  // past PATH_MAX, in short components
  while (longPath.size() < 4200) longPath += "d/";
  longPath += "p";

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::string out;
    Left cpu, mem;  // cpu.pprof and mem.prof in the working directory
    bool asNobody = false;
    rlim_t maxFileSize = RLIM_INFINITY;
  };
  const rlim_t kSmall = 128;  // past the gzip header, short of any profile
  const Left none = Left::kNothing, empty = Left::kEmpty, whole = Left::kProfile;
  const Case cases[] = {
      {{"-cpuprofile=missing/cpu.pprof"}, {"open missing/cpu.pprof: no such file or directory"}, "", none, none},
      {{"-memprofile=missing/mem.prof"}, {"open missing/mem.prof: no such file or directory"}, "", whole, none},
      {{"-cpuprofile=ro/cpu.pprof"}, {"open ro/cpu.pprof: permission denied"}, "", none, none, true},
      {{"-memprofile=ro/mem.prof"}, {"open ro/mem.prof: permission denied"}, "", whole, none, true},
      {{"-cpuprofile=adir"}, {"open adir: is a directory"}, "", none, none},
      {{"-memprofile=adir"}, {"open adir: is a directory"}, "", whole, none},
      {{"-cpuprofile=" + longName}, {"open " + longName + ": file name too long"}, "", none, none},
      {{"-memprofile=" + longName}, {"open " + longName + ": file name too long"}, "", whole, none},
      {{"-cpuprofile=" + longPath}, {"open " + longPath + ": file name too long"}, "", none, none},
      {{"-memprofile=" + longPath}, {"open " + longPath + ": file name too long"}, "", whole, none},
      // A name's control bytes are escaped, so that the line stays one; other bytes are kept.
      {{"-cpuprofile=missing/a\nb"}, {"open missing/a\\nb: no such file or directory"}, "", none, none},
      {{"-memprofile=missing/\xc3\xa9\t\x01"},
       {"open missing/\xc3\xa9\\t\\x01: no such file or directory"},
       "",
       whole,
       none},
      {{"-cpuprofile=/dev/full", "-memprofile="}, {"write /dev/full: no space left on device"}, kLoops, none, none},
      {{"-memprofile=/dev/full"}, {"write /dev/full: no space left on device"}, "", whole, none},
      // The size limit does not apply to /dev/null: only the CPU profile meets it.
      {{"-memprofile=/dev/null"}, {"write cpu.pprof: file too large"}, "", empty, none, false, kSmall},
      {{"-cpuprofile="}, {"write mem.prof: file too large"}, "", none, empty, false, kSmall},
      {{}, {"write cpu.pprof: file too large", "write mem.prof: file too large"}, "", empty, empty, false, kSmall},
  };

  // Root passes every permission check: the unwritable-directory cases drop to nobody.
  Child nobody;
  std::string nobodyExe;
  const bool canDrop = PrepareUnprivileged(&nobody, &nobodyExe);

  auto left = [](const fs::path& p) {
    if (!fs::exists(p)) return Left::kNothing;
    if (fs::file_size(p) == 0) return Left::kEmpty;
    return IsProfile(p) ? Left::kProfile : Left::kPartial;
  };
  int skipped = 0;
  for (const Case& c : cases) {
    if (c.asNobody && !canDrop) {
      ++skipped;
      continue;
    }
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::create_directory(dir_ / "adir");
    fs::create_directory(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms(0555));
    Child child = c.asNobody ? nobody : Child{};
    if (child.uid != 0 && chown(dir_.c_str(), child.uid, child.gid) != 0) FAIL() << "chown " << dir_;
    child.maxFileSize = c.maxFileSize;

    Outcome o = RunProgram(c.asNobody ? nobodyExe : LOOPBENCH_EXE, c.args, dir_, child);
    SCOPED_TRACE((c.args.empty() ? "(none)" : c.args[0].substr(0, 40)) +
                 (c.maxFileSize != RLIM_INFINITY ? " with a file size limit" : ""));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    std::string want;
    for (const std::string& line : c.lines) want += "YYYY/MM/DD HH:MM:SS " + line + "\n";
    EXPECT_EQ(Unstamped(o.err), want);
    EXPECT_EQ(left(dir_ / "cpu.pprof"), c.cpu);
    EXPECT_EQ(left(dir_ / "mem.prof"), c.mem);
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) {
        EXPECT_NE(left(e.path()), Left::kPartial) << e.path();
      }
    }
  }
  if (skipped > 0)
    GTEST_SKIP() << "no user \"nobody\" to drop to: " << skipped << " unwritable-directory cases not run";
}

// Whether the child has exited, leaving it to be reaped.
bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Whether `pid` catches SIGPROF: its CPU profile has started.
bool CatchesSigprof(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPROF - 1) & 1) != 0;
  }
  return false;
}

// Why a case that waits for the CPU profile's start cannot run where the program is emulated:
// the emulator catches every signal itself from its start, so that SigCgt tells nothing.
constexpr const char* kSignalsHidden = "the emulator catches every signal: the CPU profile's start cannot be seen";

void AwaitCpuProfile(pid_t pid) {
  while (!CatchesSigprof(pid) && !Exited(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ThreadSanitizer runs the SIGPROF handler late, where the stacks it gets stop short of main.
#if LOOPBENCH_TSAN
constexpr bool kCpuStacksStopShort = true;
#else
constexpr bool kCpuStacksStopShort = false;
#endif

// Runs in conditions a caller or the system may impose: no run dies by a signal, and no file is left
// holding part of a profile, another's bytes or text. "named": whole profiles left name the
// program's functions.
TEST_F(Program, HostileConditions) {
  enum class During { kNothing, kRemoveExe, kReplaceExe, kSigprofFlood };
  struct Case {
    const char* fault;
    std::vector<std::string> args;
    Child child;
    During during;
    int status;
    std::vector<std::string> lines;
    std::string out;
    Left cpu, mem;
    bool named;  // the whole profiles left name the program's functions
  };
  const Left none = Left::kNothing, empty = Left::kEmpty, whole = Left::kProfile;
  const During nothing = During::kNothing;
  auto limits = [](rlim_t fileSize, rlim_t addressSpace, rlim_t files) {
    Child c;
    c.maxFileSize = fileSize;
    c.maxAddressSpace = addressSpace;
    c.maxFiles = files;
    return c;
  };
  auto closed = [](std::vector<int> fds, rlim_t fileSize = RLIM_INFINITY) {
    Child c;
    c.closed = std::move(fds);
    c.maxFileSize = fileSize;
    return c;
  };
  Child deny;  // every profiling clock refused (EPERM)
  deny.beforeExec = [] {
    return profile::DenySyscallsForTest({SYS_setitimer, SYS_timer_create, SYS_timer_settime, SYS_perf_event_open});
  };
  const rlim_t inf = RLIM_INFINITY;
  const Case cases[] = {
      // 128 bytes: short of any profile; a CPU profile of a few samples fits in 1 KiB.
      {"file size limit 128 bytes (SIGXFSZ at its default)",
       {},
       limits(128, inf, inf),
       nothing,
       1,
       {"write cpu.pprof: file too large", "write mem.prof: file too large"},
       "",
       empty,
       empty,
       false},
      {"standard error closed, heap profile too large",
       {"-cpuprofile="},
       closed({2}, 1024),
       nothing,
       1,
       {},
       "",
       none,
       empty,
       false},
      {"standard output closed", {"-memprofile="}, closed({1}), nothing, 0, {}, "", whole, none, true},
      {"standard streams closed", {}, closed({0, 1, 2}), nothing, 0, {}, "", whole, whole, true},
      {"profiling timer denied",
       {},
       deny,
       nothing,
       0,
       {"cpu profile: no samples (no profiling timer could be set: operation not permitted)"},
       "",
       whole,
       whole,
       false},
      {"address space 60 MB", {}, limits(inf, 60 << 20, inf), nothing, 2, {"out of memory"}, "", whole, none, true},
      {"executable removed while running", {}, {}, During::kRemoveExe, 0, {}, "", whole, whole, true},
      {"executable replaced while running", {}, {}, During::kReplaceExe, 0, {}, "", whole, whole, true},
      {"five descriptors", {}, limits(inf, inf, 5), nothing, 0, {}, "", whole, whole, true},
      // The timer's signals that meet one of these pending are lost: the profile may have none.
      {"SIGPROF from another process", {}, {}, During::kSigprofFlood, 0, {}, "", whole, whole, false},
  };
  const fs::path exe = root_ / "moving-loopbench";
  std::string emulatorLacks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
#if LOOPBENCH_ASAN || LOOPBENCH_TSAN
    if (c.child.maxAddressSpace != RLIM_INFINITY) continue;  // the sanitizers reserve terabytes
#endif
    if (profile::RunsEmulated()) {
      const char* lacks = c.child.beforeExec                         ? "seccomp"
                          : c.child.maxAddressSpace != RLIM_INFINITY ? "an address space of the program's own"
                          : c.during != During::kNothing             ? kSignalsHidden
                                                                     : nullptr;
      if (lacks != nullptr) {
        emulatorLacks += "\n  " + std::string(c.fault) + " (" + lacks + ")";
        continue;
      }
    }
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::remove(exe);
    fs::copy_file(LOOPBENCH_EXE, exe);
    std::function<void(pid_t)> during;
    if (c.during == During::kRemoveExe || c.during == During::kReplaceExe) {
      during = [&](pid_t pid) {
        AwaitCpuProfile(pid);
        if (c.during == During::kRemoveExe) {
          fs::remove(exe);
        } else {
          fs::copy_file(NUMBERING_FAILURE_EXE, root_ / "other");
          fs::rename(root_ / "other", exe);
        }
      };
    } else if (c.during == During::kSigprofFlood) {
      during = [&](pid_t pid) {
        AwaitCpuProfile(pid);
        for (int n = 0; !Exited(pid); ++n) {
          if (n % 2 == 0) {
            kill(pid, SIGPROF);
          } else {
            sigqueue(pid, SIGPROF, sigval{});
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      };
    }
    Outcome o = RunProgram(exe, c.args, dir_, c.child, during);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    std::string want;
    for (const std::string& line : c.lines) want += "YYYY/MM/DD HH:MM:SS " + line + "\n";
    EXPECT_EQ(Unstamped(o.err), want);
    for (const auto& [name, expected] : {std::pair{"cpu.pprof", c.cpu}, std::pair{"mem.prof", c.mem}}) {
      const fs::path p = dir_ / name;
      const Left left = !fs::exists(p)          ? Left::kNothing
                        : fs::file_size(p) == 0 ? Left::kEmpty
                        : IsProfile(p)          ? Left::kProfile
                                                : Left::kPartial;
      EXPECT_EQ(left, expected) << name;
      if (left == Left::kProfile && c.named && (std::string(name) == "mem.prof" || !kCpuStacksStopShort)) {
        EXPECT_TRUE(IsProfile(p, "Run")) << name << " holds addresses only";  // main's Run is in every stack
      }
    }
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_TRUE(e.path().filename() == "cpu.pprof" || e.path().filename() == "mem.prof") << e.path();
    }
    if (c.during == During::kSigprofFlood && c.cpu == Left::kProfile) {
      // Signals sent with kill and sigqueue are no samples: no more samples than the interval timer's
      // CPU time, 10 ms each.
      const long samples = CpuSamples(dir_ / "cpu.pprof");
      EXPECT_GE(samples, 0);
      EXPECT_LE(static_cast<double>(samples), o.cpuSeconds * 100 * 1.2 + 2) << o.cpuSeconds << " s of CPU";
    }
  }
  if (!emulatorLacks.empty()) GTEST_SKIP() << "not run under the emulator, which lacks:" << emulatorLacks;
}

// The program run from its own executable in the shapes a user may give it: removed before it
// starts, a memory file, section headers that lead past the file's end (once SIGBUS or SIGSEGV at
// the start). Each run ends 0 with both profiles whole and named, and the executable's mapping is
// named as its /proc/self/exe link names it, without " (deleted)" and without the directory.
TEST_F(Program, RunsFromItsExecutableInAnyShape) {
  using Launch = Child::Launch;
  struct Case {
    const char* shape;
    Launch launch;
    std::function<void(Elf64_Shdr*)> damage;  // the frame table's section header; null: none
    std::string mapping;                      // the main mapping's name: "" the copy's
    std::string file = "loopbench";           // the copy's name
  };
  auto offsetPastEnd = [](Elf64_Shdr* sh) { sh->sh_offset = uint64_t{1} << 40; };
  const Case cases[] = {
      {"by its path", Launch::kPath, nullptr, ""},
      {"removed before it starts", Launch::kRemovedFile, nullptr, ""},
      {"a memory file", Launch::kMemoryFile, nullptr, "memfd:loopbench"},
      {"section offset past the end", Launch::kPath, offsetPastEnd, ""},
      {"section size past the end", Launch::kPath, [](Elf64_Shdr* sh) { sh->sh_size += 1 << 24; }, ""},
      {"section size all ones", Launch::kPath, [](Elf64_Shdr* sh) { sh->sh_size = ~uint64_t{0}; }, ""},
      // No frame table: libdwfl reads the removed file's DWARF.
      {"removed, section offset past the end", Launch::kRemovedFile, offsetPastEnd, ""},
      {"a memory file, section offset past the end", Launch::kMemoryFile, offsetPastEnd, "memfd:loopbench"},
      // The profile's strings are UTF-8, as the format's schema requires.
      {"a name that is not UTF-8", Launch::kPath, nullptr, "\\xff", "\xff"},
  };
  std::string emulated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    if (c.launch != Launch::kPath && profile::RunsEmulated()) {
      emulated += "\n  " + std::string(c.shape);
      continue;
    }
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path exe = root_ / c.file;
    fs::remove(exe);
    fs::copy_file(LOOPBENCH_EXE, exe);
    if (c.damage) DamageFrameTableHeader(exe, c.damage);
    const std::string mapping = c.mapping.empty() ? c.file : c.mapping;
    Child child;
    child.launch = c.launch;
    Outcome o = RunProgram(exe, {}, dir_, child);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (const char* name : {"cpu.pprof", "mem.prof"}) {
      const fs::path p = dir_ / name;
      EXPECT_TRUE(IsProfile(p)) << name;
      // Stacks that stop short may all lie in the sanitizer's library, whose mapping is then the first.
      if (std::string(name) == "mem.prof" || !kCpuStacksStopShort) {
        EXPECT_TRUE(IsProfile(p, "Run")) << name << " holds addresses only";  // main's Run is in every stack
        if (CpuSamples(p) != 0) {
          EXPECT_EQ(MainMappingHex(p), Hex(mapping)) << name;
        }
      }
    }
  }
  if (!emulated.empty()) GTEST_SKIP() << "not run under the emulator, which cannot fexecve a file:" << emulated;
}

// Runs started together in one directory, as a build script's parallel jobs may: every profile file
// left is one whole profile (the last writer's), never cut back by the other run or mixed with its
// bytes, and nothing else is left.
TEST_F(Program, RunsAtOnceInOneDirectoryLeaveWholeProfiles) {
  for (int pair = 0; pair < 12; ++pair) {  // a run takes 0.3-0.8 s here; ReplaceWithGzip's test races harder
    SCOPED_TRACE("pair " + std::to_string(pair));
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = fork();
      if (pid == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        profile::ExecProgram(LOOPBENCH_EXE, {});
        _exit(127);
      }
    }
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(IsProfile(dir_ / "cpu.pprof"));
    EXPECT_TRUE(IsProfile(dir_ / "mem.prof"));
    EXPECT_EQ(Files(), (std::vector<std::string>{"cpu.pprof", "mem.prof"}));
    if (HasFailure()) break;
  }
}

// A profile file of each kind a user may name, and what the run leaves there. Regular files still
// under their name are replaced whole, keeping mode and owner; anything else is written through
// what was opened at the start, never renamed over; where no replacement can be made the file is
// written over, never lost when that fails; no failure passes with status 0.
// Rows run the default options, which stop after the kept run, unless they need the count line, or
// a run long enough to change its file mid-way or to take many samples: that is a whole run
// (`longRun`), except under the sanitizers, where the default run is long already and a whole one
// takes a minute or more.
TEST_F(Program, EachKindOfProfileFileGetsWhatItNeeds) {
#if LOOPBENCH_ASAN || LOOPBENCH_TSAN
  const std::vector<std::string> longRun;
#else
  const std::vector<std::string> longRun{"-memprofile="};
#endif
  struct Case {
    const char* target;
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, time stamps as "YYYY/MM/DD HH:MM:SS "
    // Made before the run; may set the child's user, limits, streams.
    std::function<void(const fs::path& dir, Child& child)> before;
    std::function<void(pid_t)> during;  // the run started, its CPU profile open
    // What is left on disk (and, for some, in the outcome).
    std::function<void(const fs::path& dir, const Outcome& o)> left;
    bool unprivileged = false;  // as nobody when the test runs as root
    bool needsRoot = false;     // a second user or a mount
  };
  Child unprivileged;
  std::string unprivilegedExe;
  const bool canDrop = PrepareUnprivileged(&unprivileged, &unprivilegedExe);
  const bool root = geteuid() == 0;
  // A CPU profile whose stacks reach the program's Run; under ThreadSanitizer they stop short.
  const std::string named = kCpuStacksStopShort ? "" : "Run";
  const std::string stamp = "YYYY/MM/DD HH:MM:SS ";
  const fs::path log = root_ / "log", fromFifo = root_ / "from-fifo";
  auto modeOf = [](const fs::path& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  };
  auto inodeOf = [](const fs::path& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto ownerOf = [](const fs::path& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  auto readFifo = [&](const fs::path& fifo) {
    return [&, fifo](pid_t pid) {
      AwaitCpuProfile(pid);
      const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      std::ofstream out(fromFifo, std::ios::binary);
      char buf[4096];
      for (;;) {
        const bool exited = Exited(pid);  // before the read: what it wrote is in the pipe by now
        const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : 0;
        if (n > 0) {
          out.write(buf, n);
        } else if (exited) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (fd >= 0) close(fd);
    };
  };
  ino_t before = 0;
  pid_t deadPid = fork();
  if (deadPid == 0) _exit(0);
  waitpid(deadPid, nullptr, 0);
  const std::string deadLeftover = ".cpu.pprof." + std::to_string(deadPid) + ".0";
  const std::string liveLeftover = ".cpu.pprof." + std::to_string(getpid()) + ".0";

  const Case cases[] = {
      {"a name swapped for a link to another file mid-run", longRun, 0, "",
       [](const fs::path& dir, Child&) { std::ofstream(dir / "other") << "someone else's"; },
       [&](pid_t pid) {
         AwaitCpuProfile(pid);
         fs::rename(dir_ / "cpu.pprof", dir_ / "moved");
         fs::create_symlink("other", dir_ / "cpu.pprof");
       },
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_EQ(ReadFile(dir / "other"), "someone else's");
         EXPECT_TRUE(fs::is_symlink(dir / "cpu.pprof"));
         EXPECT_TRUE(IsProfile(dir / "moved", named));  // the file opened at the start
       }},
      {"a 0600 file of another owner",
       {},
       0,
       "",
       [&](const fs::path& dir, Child&) {
         std::ofstream(dir / "cpu.pprof") << "old";
         fs::permissions(dir / "cpu.pprof", fs::perms(0600));
         if (root && unprivileged.uid != 0) {
           ASSERT_EQ(chown((dir / "cpu.pprof").c_str(), unprivileged.uid, unprivileged.gid), 0);
         }
       },
       {},
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named));
         EXPECT_EQ(modeOf(dir / "cpu.pprof") & 07777, 0600u);
         EXPECT_EQ(ownerOf(dir / "cpu.pprof"), root ? unprivileged.uid : geteuid());
       }},
      {"a file its runner may only write",
       {},
       0,
       "",
       [&](const fs::path& dir, Child& child) {
         std::ofstream(dir / "cpu.pprof") << "old";
         fs::permissions(dir / "cpu.pprof", fs::perms(0200));
         if (child.uid != 0) {
           ASSERT_EQ(chown(dir.c_str(), child.uid, child.gid), 0);
           ASSERT_EQ(chown((dir / "cpu.pprof").c_str(), child.uid, child.gid), 0);
         }
       },
       {},
       [&](const fs::path& dir, const Outcome&) {
         fs::permissions(dir / "cpu.pprof", fs::perms(0600));  // for this test's reader
         EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named));
       },
       true},
      {"a bind-mounted file",
       {},
       0,
       "",
       [&](const fs::path& dir, Child&) {
         std::ofstream(root_ / "mounted") << "old";
         std::ofstream(dir / "cpu.pprof") << "";
         ASSERT_EQ(mount((root_ / "mounted").c_str(), (dir / "cpu.pprof").c_str(), nullptr, MS_BIND, nullptr), 0)
             << std::strerror(errno);
         mounts_.push_back(dir / "cpu.pprof");
       },
       {},
       [&](const fs::path&, const Outcome&) { EXPECT_TRUE(IsProfile(root_ / "mounted", named)); },
       false,
       true},
      {"another user's file in a sticky directory",
       {"-cpuprofile=sticky/cpu.pprof", "-memprofile=sticky/mem.prof"},
       0,
       "",
       [&](const fs::path& dir, Child&) {
         fs::create_directory(dir / "sticky");
         fs::permissions(dir / "sticky", fs::perms(01777));
         std::ofstream(dir / "sticky/cpu.pprof") << "old";
         fs::permissions(dir / "sticky/cpu.pprof", fs::perms(0666));
         before = inodeOf(dir / "sticky/cpu.pprof");
       },
       {},
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_TRUE(IsProfile(dir / "sticky/cpu.pprof", named));
         EXPECT_EQ(inodeOf(dir / "sticky/cpu.pprof"), before);  // written over, owner and all
         EXPECT_EQ(ownerOf(dir / "sticky/cpu.pprof"), 0u);
         EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sticky"), fs::directory_iterator()), 2);  // and mem.prof
       },
       true,
       true},
      {"/dev/stdout appended to a log",
       {"-cpuprofile=/dev/stdout", "-memprofile="},
       0,
       "",
       [&](const fs::path&, Child& child) {
         std::ofstream(log) << "before\n";
         child.stdoutPath = log;
         child.appendStdout = true;
       },
       {},
       [&](const fs::path&, const Outcome&) {
         const std::string text = ReadFile(log), head = "before\n" + kLoops;
         ASSERT_EQ(text.substr(0, head.size()), head);
         std::ofstream(root_ / "tail", std::ios::binary) << text.substr(head.size());
         EXPECT_TRUE(IsProfile(root_ / "tail", named));
       }},
      {"/dev/fd/3, descriptor 3 appended to a log",
       {"-cpuprofile=/dev/fd/3"},
       0,
       "",
       [&](const fs::path&, Child& child) {
         std::ofstream(log) << std::string(44000, 'l') << "\n";
         child.appendFd3 = log;
       },
       {},
       [&](const fs::path& dir, const Outcome&) {
         const std::string text = ReadFile(log), head = std::string(44000, 'l') + "\n";
         ASSERT_EQ(text.substr(0, head.size()), head);
         std::ofstream(root_ / "tail", std::ios::binary) << text.substr(head.size());
         EXPECT_TRUE(IsProfile(root_ / "tail", named));
         EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // mem.prof
       }},
      {"the file and its directory removed mid-run",
       {"-cpuprofile=out/cpu.pprof"},
       1,
       stamp + "write out/cpu.pprof: the file and its directory were removed while the profile ran\n",
       [](const fs::path& dir, Child&) { fs::create_directory(dir / "out"); },
       [&](pid_t pid) {
         AwaitCpuProfile(pid);
         fs::remove_all(dir_ / "out");
       },
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_FALSE(fs::exists(dir / "out"));
         EXPECT_TRUE(IsProfile(dir / "mem.prof"));
       }},
      {"the file removed mid-run and a directory made under its name",
       {},
       1,
       stamp +
           "write cpu.pprof: the file was removed while the profile ran, and its name is no longer a regular file\n",
       {},
       [&](pid_t pid) {
         AwaitCpuProfile(pid);
         fs::remove(dir_ / "cpu.pprof");
         fs::create_directory(dir_ / "cpu.pprof");
       },
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_TRUE(fs::is_empty(dir / "cpu.pprof"));
         EXPECT_TRUE(IsProfile(dir / "mem.prof"));
       }},
      {"the file removed mid-run, its directory kept",
       {},
       0,
       "",
       {},
       [&](pid_t pid) {
         AwaitCpuProfile(pid);
         fs::remove(dir_ / "cpu.pprof");
       },
       [&](const fs::path& dir, const Outcome&) { EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named)); }},
      {"one file for both profiles",
       {"-cpuprofile=x", "-memprofile=./x"},
       2,
       "-cpuprofile=x and -memprofile=./x name the same file\n",
       {},
       {},
       [&](const fs::path& dir, const Outcome&) { EXPECT_TRUE(fs::is_empty(dir)); }},
      {"one file for both profiles, through a link",
       {"-cpuprofile=x", "-memprofile=link"},
       2,
       "-cpuprofile=x and -memprofile=link name the same file\n",
       [](const fs::path& dir, Child&) { fs::create_symlink("x", dir / "link"); },
       {},
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_FALSE(fs::exists(dir / "x"));
         EXPECT_TRUE(fs::is_symlink(dir / "link"));
       }},
      {"a FIFO no process reads",
       {},
       1,
       stamp + "write cpu.pprof: no process reads the FIFO\n",
       [](const fs::path& dir, Child&) { ASSERT_EQ(mkfifo((dir / "cpu.pprof").c_str(), 0644), 0); },
       {},
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_TRUE(fs::is_fifo(dir / "cpu.pprof"));
         EXPECT_TRUE(IsProfile(dir / "mem.prof"));  // written before the CPU profile
       }},
      {"a FIFO read from after the start",
       {},
       0,
       "",
       [](const fs::path& dir, Child&) { ASSERT_EQ(mkfifo((dir / "cpu.pprof").c_str(), 0644), 0); },
       readFifo(dir_ / "cpu.pprof"),
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_TRUE(fs::is_fifo(dir / "cpu.pprof"));
         EXPECT_TRUE(IsProfile(fromFifo, named));
       }},
      {"SIGPROF blocked in the inherited mask",
       longRun,
       0,
       "",
       [](const fs::path&, Child& child) { child.blockSigprof = true; },
       {},
       [&](const fs::path& dir, const Outcome& o) {
         EXPECT_TRUE(IsProfile(dir / "cpu.pprof"));
         // At 100 Hz: a quarter of what the CPU time calls for is far from none, and holds when
         // the timer's signals meet a slow handler.
         const long samples = CpuSamples(dir / "cpu.pprof");
         EXPECT_GT(samples, 0);
         // ThreadSanitizer runs handlers late and the timer's signals merge meanwhile: any samples.
         if (!kCpuStacksStopShort) {
           EXPECT_GE(static_cast<double>(samples), o.cpuSeconds * 100 * 0.25) << o.cpuSeconds << " s of CPU";
         }
       }},
      {"standard output full",
       {"-memprofile="},
       1,
       stamp + "write standard output: no space left on device\n",
       [](const fs::path&, Child& child) { child.stdoutPath = "/dev/full"; },
       {},
       [&](const fs::path& dir, const Outcome&) { EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named)); }},
      {"standard output a pipe whose reader has gone",
       {"-memprofile="},
       1,
       stamp + "write standard output: broken pipe\n",
       [](const fs::path&, Child& child) { child.stdoutUnread = true; },
       {},
       [&](const fs::path& dir, const Outcome&) { EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named)); }},
      {"standard output and standard error pipes whose readers have gone",
       {"-memprofile="},
       1,
       "",
       [](const fs::path&, Child& child) { child.stdoutUnread = child.stderrUnread = true; },
       {},
       [&](const fs::path& dir, const Outcome&) { EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named)); }},
      {"standard error a pipe whose reader has gone, a profile that cannot be opened",
       {"-memprofile=missing/mem.prof"},
       1,
       "",
       [](const fs::path&, Child& child) { child.stderrUnread = true; },
       {},
       [&](const fs::path& dir, const Outcome&) { EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named)); }},
      {"a failed write over a file that cannot be replaced",
       {"-cpuprofile=ro/cpu.pprof", "-memprofile=/dev/null"},
       1,
       stamp + "write ro/cpu.pprof: file too large\n",
       [&](const fs::path& dir, Child& child) {
         fs::create_directory(dir / "ro");
         std::ofstream(dir / "ro/cpu.pprof") << "kept";
         fs::permissions(dir / "ro/cpu.pprof", fs::perms(0666));
         fs::permissions(dir / "ro", fs::perms(0555));
         child.maxFileSize = 128;  // past the gzip header, short of any profile
       },
       {},
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_EQ(ReadFile(dir / "ro/cpu.pprof"), "kept");
         EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ro"), fs::directory_iterator()), 1);
       },
       true},
      {"a file left by a run killed before its rename",
       {},
       0,
       "",
       [&](const fs::path& dir, Child&) {
         std::ofstream(dir / deadLeftover) << "cut";
         std::ofstream(dir / liveLeftover) << "in progress";
       },
       {},
       [&](const fs::path& dir, const Outcome&) {
         EXPECT_TRUE(IsProfile(dir / "cpu.pprof", named));
         EXPECT_FALSE(fs::exists(dir / deadLeftover));
         EXPECT_TRUE(fs::exists(dir / liveLeftover));  // its run is alive
       }},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if ((c.needsRoot && !root) || (c.unprivileged && !canDrop)) {
      skipped.push_back(c.target);
      continue;
    }
    if (c.during && profile::RunsEmulated()) {
      skipped.push_back(std::string(c.target) + " (" + kSignalsHidden + ")");
      continue;
    }
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Child child = c.unprivileged ? unprivileged : Child{};
    if (c.before) c.before(dir_, child);
    if (HasFatalFailure()) {
      skipped.push_back(std::string(c.target) + " (could not be set up)");
      continue;
    }
    Outcome o = RunProgram(c.unprivileged ? unprivilegedExe : LOOPBENCH_EXE, c.args, dir_, child, c.during);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(Unstamped(o.err), c.err);
    c.left(dir_, o);
    for (const fs::path& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    mounts_.clear();
  }
  if (!skipped.empty()) {
    std::string list;
    for (const std::string& s : skipped) list += "\n  " + s;
    GTEST_SKIP() << "not run here (they need root, a user \"nobody\", a bind mount or signals the emulator hides):"
                 << list;
  }
}

TEST_F(Program, NumberingFailureCompletesTheCpuProfileThenReports) {
  Outcome o = RunProgram(NUMBERING_FAILURE_EXE, {"cpu.pprof"}, dir_);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("oops 2004 2003\nfatal error: wtf\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("CFG::CreateNode"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("buildDiamond"), std::string::npos) << o.err;
  EXPECT_TRUE(IsProfile(dir_ / "cpu.pprof"));
}

}  // namespace
