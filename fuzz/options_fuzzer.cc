// libFuzzer target: the command-line parser, called as main calls it but without exiting.
//
// Input: the argument vector, arguments separated by NUL bytes; the first names the program.
// The outcome must be one of:
//   - options to run with, each its default or a value that one of the arguments spells out;
//   - status 2 and one error line, "flag provided but not defined: -NAME",
//     "flag needs an argument: -NAME" or "bad flag syntax: ARG", naming what the arguments hold,
//     then the usage text;
//   - status 0 and the usage text alone, for a help request.
// Anything else is printed and aborts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/options.h"

namespace {

// Written out here rather than taken from the parser, so that a changed text is caught.
std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n" +
         "  -cpuprofile string\n"
         "    \twrite cpu profile to this file (default \"cpu.pprof\")\n"
         "  -memprofile string\n"
         "    \twrite memory profile to this file (default \"mem.prof\")\n";
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// `arg` is -NAME or --NAME, or, unless `alone`, either of them followed by '=' and a value.
bool Spells(const std::string& arg, const std::string& name, bool alone) {
  for (const std::string& flag : {"-" + name, "--" + name})
    if (arg == flag || (!alone && StartsWith(arg, flag + "="))) return true;
  return false;
}

bool IsDefined(const std::string& name) { return name == "cpuprofile" || name == "memprofile"; }

// A value the arguments give: a whole argument, or what follows the first '=' of one.
bool Given(const std::vector<std::string>& args, const std::string& value) {
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    if (arg == value || (eq != std::string::npos && arg.substr(eq + 1) == value)) return true;
  }
  return false;
}

bool BadSyntax(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg[1] == '=') return true;
  return arg[1] == '-' && arg.size() > 2 && (arg[2] == '-' || arg[2] == '=');
}

bool ValidError(const std::vector<std::string>& args, const std::string& line) {
  const std::string undefined = "flag provided but not defined: -", needs = "flag needs an argument: -",
                    syntax = "bad flag syntax: ";
  auto holds = [&](auto&& pred) {
    for (const std::string& arg : args)
      if (pred(arg)) return true;
    return false;
  };
  if (StartsWith(line, undefined)) {
    std::string name = line.substr(undefined.size());
    return !name.empty() && !IsDefined(name) && name != "h" && name != "help" && name.find('=') == std::string::npos &&
           name[0] != '-' && holds([&](const std::string& arg) { return Spells(arg, name, false); });
  }
  if (StartsWith(line, needs)) {
    std::string name = line.substr(needs.size());
    return IsDefined(name) && !args.empty() && Spells(args.back(), name, true);
  }
  if (StartsWith(line, syntax)) {
    std::string bad = line.substr(syntax.size());
    return BadSyntax(bad) && holds([&](const std::string& arg) { return arg == bad; });
  }
  return false;
}

bool Valid(const std::vector<std::string>& argv, const CommandLine& got) {
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const std::string usage = Usage(argv[0]);
  if (!got.exit) {
    return got.status == 0 && got.message.empty() &&
           (got.options.cpuprofile == "cpu.pprof" || Given(args, got.options.cpuprofile)) &&
           (got.options.memprofile == "mem.prof" || Given(args, got.options.memprofile));
  }
  if (got.status == 0) {
    bool asked = false;
    for (const std::string& arg : args) asked |= Spells(arg, "h", false) || Spells(arg, "help", false);
    return asked && got.message == usage;
  }
  const std::string& m = got.message;
  if (got.status != 2 || m.size() <= usage.size() || m.compare(m.size() - usage.size(), usage.size(), usage) != 0)
    return false;
  std::string line = m.substr(0, m.size() - usage.size());
  if (line.back() != '\n') return false;
  line.pop_back();
  return ValidError(args, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      argv.emplace_back();
    else
      argv.back() += static_cast<char>(data[i]);
  }
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  CommandLine got = ParseCommandLine(static_cast<int>(argv.size()), pointers.data());
  if (!Valid(argv, got)) {
    std::fprintf(stderr, "unexpected outcome: exit %d status %d cpuprofile \"%s\" memprofile \"%s\"\n%s", got.exit,
                 got.status, got.options.cpuprofile.c_str(), got.options.memprofile.c_str(), got.message.c_str());
    std::abort();
  }
  return 0;
}
