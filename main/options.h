// The command line: two string options naming the profile files, in the conventional single- or
// double-dash syntax (-name=value, -name value). Parsing stops at the first non-option argument
// or after a lone "--"; the rest is ignored. An empty value switches that profile off.
#pragma once

#include <string>
#include <vector>

struct Options {
  std::string cpuprofile = "cpu.pprof";
  std::string memprofile = "mem.prof";
};

struct ParseResult {
  enum Outcome { kOk, kHelp, kError } outcome = kOk;
  std::string error;  // the error line, without newline, when outcome == kError
};

// Parses args (without the program name) into `options`.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& options);

// The usage text, five lines, for the program invoked as `program`.
std::string UsageText(const std::string& program);

// Parses argv; on an error writes the error line and the usage text to standard error and exits
// with status 2; on a help request writes the usage text and exits with status 0.
Options ParseOptionsOrExit(int argc, char** argv);
