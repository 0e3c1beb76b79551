// For tests that run whole programs: a child set up as asked (its user, limits, descriptors,
// signals), the program executed in a directory of the test's, and what it left: exit status,
// standard output and error, CPU time.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/cpu_clocks.h"
#include "testing/emulator.h"
#include "testing/temp_files.h"

namespace profile {

struct ProgramOutcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out, err;
  double cpuSeconds = 0;  // user and system as the tick's accounting has it, which the interval timer counts
};

// How the child differs from this process. Exit status 126: the set-up failed; 125: `beforeExec`
// said no (a seccomp filter this system does not allow, for one).
struct ChildSetup {
  uid_t uid = 0;  // 0: this process's own user and groups
  gid_t gid = 0;
  rlim_t maxFileSize = RLIM_INFINITY;  // SIGXFSZ left at its default action
  rlim_t maxAddressSpace = RLIM_INFINITY;
  rlim_t maxFiles = RLIM_INFINITY;
  std::vector<int> closed;    // standard descriptors closed when the program starts
  bool blockSigprof = false;  // SIGPROF blocked in the mask the program inherits
  std::string stdoutPath;     // standard output: "" for a new file read into ProgramOutcome::out
  bool appendStdout = false;  // stdoutPath opened to append, not truncated
  // Standard output, standard error: a pipe whose reader has gone (`| true`), SIGPIPE at its default.
  bool stdoutUnread = false, stderrUnread = false;
  std::string appendFd3;  // descriptor 3 opened on this file to append (`3>>log`)
  // Run in the child last before the program (its environment, a seccomp filter); false ends it.
  std::function<bool()> beforeExec;
  // How the executable is run: by its path, from its file removed before it starts, or copied into
  // a memory file (memfd_create, both through fexecve; not through an emulator).
  enum class Launch { kPath, kRemovedFile, kMemoryFile } launch = Launch::kPath;
};

// Runs `exe` with `args` in the directory `dir`, its standard output and error going to files
// beside it (dir/../stdout, dir/../stderr); `whileRunning` gets the child's id.
inline ProgramOutcome RunProgram(const std::string& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir, const ChildSetup& child = {},
                                 const std::function<void(pid_t)>& whileRunning = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const std::string outPath = child.stdoutPath.empty() ? "../stdout" : child.stdoutPath;
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | (child.appendStdout ? O_APPEND : O_TRUNC), 0644);
    int err = open("../stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    for (auto [unread, fd] : {std::pair{child.stdoutUnread, 1}, std::pair{child.stderrUnread, 2}}) {
      int pipes[2];
      if (unread && (pipe(pipes) != 0 || dup2(pipes[1], fd) != fd)) _exit(126);
    }
    const int extra = child.appendFd3.empty() ? -1 : open(child.appendFd3.c_str(), O_WRONLY | O_APPEND);
    if (!child.appendFd3.empty() && (extra < 0 || dup2(extra, 3) != 3)) _exit(126);
    close_range(child.appendFd3.empty() ? 3 : 4, ~0u, 0);  // 0-2 only (and 3), as from a shell
    signal(SIGPIPE, SIG_DFL);
    if (child.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(child.gid) != 0 || setuid(child.uid) != 0)) {
      _exit(126);
    }
    signal(SIGXFSZ, SIG_DFL);
    for (auto [resource, value] :
         {std::pair{RLIMIT_FSIZE, child.maxFileSize}, std::pair{RLIMIT_AS, child.maxAddressSpace},
          std::pair{RLIMIT_NOFILE, child.maxFiles}}) {
      rlimit limit{value, value};
      if (value != RLIM_INFINITY && setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (child.beforeExec && !child.beforeExec()) _exit(125);
    if (child.blockSigprof) {
      sigset_t prof;
      sigemptyset(&prof);
      sigaddset(&prof, SIGPROF);
      sigprocmask(SIG_BLOCK, &prof, nullptr);  // kept across exec
    }
    for (int fd : child.closed) close(fd);
    if (child.launch == ChildSetup::Launch::kPath) {
      ExecProgram(exe, args);
      _exit(127);
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && child.launch == ChildSetup::Launch::kRemovedFile && unlink(exe.c_str()) != 0) _exit(126);
    if (fd >= 0 && child.launch == ChildSetup::Launch::kMemoryFile) {
      const int file = fd;
      fd = memfd_create("loopbench", MFD_CLOEXEC);
      char buf[1 << 16];
      for (ssize_t n; (n = read(file, buf, sizeof buf)) != 0;) {
        if (n < 0 || write(fd, buf, static_cast<size_t>(n)) != n) _exit(126);
      }
    }
    fexecve(fd, argv.data(), environ);
    _exit(127);
  }
  if (whileRunning) whileRunning(pid);
  ProgramOutcome o;
  siginfo_t exited{};
  waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT);  // not reaped: its clocks still read
  o.cpuSeconds = static_cast<double>(ClockNanos(ProcessProfClock(pid))) / 1e9;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = child.stdoutPath.empty() ? ReadFile(dir / "../stdout") : "";
  o.err = ReadFile(dir / "../stderr");
  return o;
}

}  // namespace profile
