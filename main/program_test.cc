// The real executables over argument vectors: standard output, standard error, exit status and
// the files left behind.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How the child differs from this process.
struct Child {
  uid_t uid = 0;  // 0: this process's own user and groups
  gid_t gid = 0;
  rlim_t maxFileSize = RLIM_INFINITY;  // a write past it fails with EFBIG (SIGXFSZ is ignored)
};

// Runs `exe` with `args` in the empty directory `dir`.
Outcome Exec(const std::string& exe, const std::vector<std::string>& args, const fs::path& dir,
             const Child& child = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out = open("../stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("../stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (child.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(child.gid) != 0 || setuid(child.uid) != 0)) {
      _exit(126);
    }
    if (child.maxFileSize != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{child.maxFileSize, child.maxFileSize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  Outcome o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = Slurp(dir / "../stdout");
  o.err = Slurp(dir / "../stderr");
  return o;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loopbench-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / "run";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A complete gzip stream holding a well-formed profile message.
  static bool IsProfile(const fs::path& p) {
    return fs::exists(p) && fs::file_size(p) > 20 &&
           std::system(("python3 '" CHECK_PPROF_FILE "' '" + p.string() + "' >/dev/null").c_str()) == 0;
  }

  fs::path root_, dir_;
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
    Outcome o = Exec(LOOPBENCH_EXE, c.args, dir_);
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
      {{"-cpuprofile=same", "-memprofile=same"}, {"same"}, ""},  // the CPU profile, written last
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Outcome o = Exec(LOOPBENCH_EXE, c.args, dir_);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Files(), c.files);
    for (const std::string& f : c.files) EXPECT_TRUE(IsProfile(dir_ / f)) << f;
  }
}

// `text` with the logger's time stamp at the start of each line replaced by "YYYY/MM/DD HH:MM:SS ".
std::string Unstamped(const std::string& text) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool stamped = line.size() >= shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i) {
      stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    }
    out += stamped ? "YYYY/MM/DD HH:MM:SS " + line.substr(shape.size()) : line;
    if (!in.eof()) out += "\n";
  }
  return out;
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
      {{"-cpuprofile=/dev/full", "-memprofile="}, {"write /dev/full: no space left on device"}, kLoops, none, none},
      {{"-memprofile=/dev/full"}, {"write /dev/full: no space left on device"}, "", whole, none},
      // The size limit does not apply to /dev/null: only the CPU profile meets it.
      {{"-memprofile=/dev/null"}, {"write cpu.pprof: file too large"}, "", empty, none, false, kSmall},
      {{"-cpuprofile="}, {"write mem.prof: file too large"}, "", none, empty, false, kSmall},
      {{}, {"write cpu.pprof: file too large", "write mem.prof: file too large"}, "", empty, empty, false, kSmall},
  };

  // Root passes every permission check: the unwritable-directory cases drop to nobody, running a
  // copy of the program that nobody can reach.
  Child nobody;
  std::string nobodyExe = LOOPBENCH_EXE;
  bool canDrop = true;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("nobody");
    const group* gr = getgrnam("nogroup");
    canDrop = pw != nullptr;
    if (canDrop) {
      nobody.uid = pw->pw_uid;
      nobody.gid = gr != nullptr ? gr->gr_gid : pw->pw_gid;
      fs::permissions(root_, fs::perms(0755));
      nobodyExe = (root_ / "loopbench").string();
      fs::copy_file(LOOPBENCH_EXE, nobodyExe);
      fs::permissions(nobodyExe, fs::perms(0755));
    }
  }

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

    Outcome o = Exec(c.asNobody ? nobodyExe : LOOPBENCH_EXE, c.args, dir_, child);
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
  if (skipped > 0) GTEST_SKIP() << "no user \"nobody\" to drop to: " << skipped << " unwritable-directory cases not run";
}

TEST_F(Program, NumberingFailureCompletesTheCpuProfileThenReports) {
  Outcome o = Exec(NUMBERING_FAILURE_EXE, {"cpu.pprof"}, dir_);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("oops 2004 2003\nfatal error: wtf\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("CFG::CreateNode"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("buildDiamond"), std::string::npos) << o.err;
  EXPECT_TRUE(IsProfile(dir_ / "cpu.pprof"));
}

}  // namespace
