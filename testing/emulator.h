// Starts one of this build's programs from a test: directly, or in a cross build through the
// emulator the build runs its tests with (CMAKE_CROSSCOMPILING_EMULATOR), because the kernel
// cannot execute the program itself there.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace profile {

// The emulator's command words, empty where programs run directly.
inline std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> words;
  std::istringstream in(LOOPBENCH_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline bool RunsEmulated() { return !EmulatorCommand().empty(); }

// Replaces this process (a test's forked child) with `exe` run with `args`, its argv[0] `exe`.
// Returns only if that fails.
inline void ExecProgram(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words = EmulatorCommand();
  words.push_back(exe);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
}

}  // namespace profile
