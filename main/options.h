// The command line: two string options naming the profile files, in the conventional single- or
// double-dash syntax (-name=value, -name value). Parsing stops at the first non-option argument
// or after a lone "--"; the rest is ignored. An empty value switches that profile off.
// The environment: CPUPROFILE_FREQUENCY, the CPU profile's rate in samples per second.
#pragma once

#include <string>
#include <vector>

#include "profile/profile.h"

struct Options {
  std::string cpuprofile = "cpu.pprof";
  std::string memprofile = "mem.prof";
  int cpuProfileFrequency = profile::kDefaultCpuProfileFrequency;  // CPUPROFILE_FREQUENCY; unset or empty: this
};

struct ParseResult {
  enum Outcome { kOk, kHelp, kError } outcome = kOk;
  std::string error;  // the error line, without newline, when outcome == kError
};

// Parses args (without the program name) into `options`.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& options);

// The usage text, five lines, for the program invoked as `program`.
std::string UsageText(const std::string& program);

// What a command line asks for: run with `options`, or write `message` to standard error and exit
// with `status` (an error line and the usage text with 2, the usage text alone for help with 0).
struct CommandLine {
  Options options;
  bool exit = false;
  int status = 0;
  std::string message;
};

// Parses argv (argv[0] names the program) without acting on the outcome.
CommandLine ParseCommandLine(int argc, char** argv);

// CPUPROFILE_FREQUENCY's value (null when unset) into `hz`: decimal digits alone, 1 to the CPU
// profiler's highest rate (profile::kMaxCpuProfileFrequency). Unset or empty leaves `hz` as it
// is. Returns the error line, without newline, or "" when the value is good.
std::string ParseCpuProfileFrequency(const char* value, int& hz);

// ParseCommandLine, then CPUPROFILE_FREQUENCY. Writes the message and exits when the command line
// asks for it, or with status 2 and one line when the rate is not valid: before any file is made.
Options ParseOptionsOrExit(int argc, char** argv);
