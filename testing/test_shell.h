// For tests that check profiles with outside tools: runs a shell command and collects its
// standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace profile {

struct ShellResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output
};

inline ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string RunCommand(const std::string& command) { return RunShell(command).output; }

}  // namespace profile
