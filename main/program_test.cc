// The real executables over argument vectors: standard output, standard error, exit status and
// the files left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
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

// Runs `exe` with `args` in the empty directory `dir`.
Outcome Exec(const std::string& exe, const std::vector<std::string>& args, const fs::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out = open("../stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("../stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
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
  // A complete gzip stream, as every profile must be.
  static bool IsCompleteGzip(const fs::path& p) {
    return fs::exists(p) && fs::file_size(p) > 20 && std::system(("gzip -t " + p.string()).c_str()) == 0;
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
    for (const std::string& f : c.files) EXPECT_TRUE(IsCompleteGzip(dir_ / f)) << f;
  }
}

// Uncreatable and unwritable profile files: one logger line, status 1; a CPU profile that was
// running is completed first.
TEST_F(Program, ProfileFileFailures) {
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // regex after the time stamp
    std::string out;
    bool cpuComplete;
  };
  const Case cases[] = {
      {{"-cpuprofile=missing/cpu.pprof"}, "open missing/cpu.pprof: no such file or directory", "", false},
      {{"-memprofile=missing/mem.prof"}, "open missing/mem.prof: no such file or directory", "", true},
      {{"-cpuprofile=/dev/full", "-memprofile="}, "write /dev/full: no space left on device", kLoops, false},
      {{"-memprofile=/dev/full"}, "write /dev/full: no space left on device", "", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Outcome o = Exec(LOOPBENCH_EXE, c.args, dir_);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(std::regex_match(o.err, std::regex(stamp + c.line + "\n"))) << o.err;
    EXPECT_EQ(IsCompleteGzip(dir_ / "cpu.pprof"), c.cpuComplete);
  }
}

TEST_F(Program, NumberingFailureCompletesTheCpuProfileThenReports) {
  Outcome o = Exec(NUMBERING_FAILURE_EXE, {"cpu.pprof"}, dir_);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("oops 2004 2003\nfatal error: wtf\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("CFG::CreateNode"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("buildDiamond"), std::string::npos) << o.err;
  EXPECT_TRUE(IsCompleteGzip(dir_ / "cpu.pprof"));
}

}  // namespace
