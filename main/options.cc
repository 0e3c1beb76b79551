/*
 * Turns the command line and the CPUPROFILE_FREQUENCY variable into Options, or into a message and
 * an exit status. One table drives both the parsing and the usage text. The parsing functions
 * report through their results; ParseOptionsOrExit alone reads the environment, prints and exits.
 * It looks at the variable only once the command line has parsed, so an error or a help request
 * there comes first.
 */
#include "main/options.h"

#include <cstdio>
#include <cstdlib>

#include "profile/profile.h"

namespace {

struct OptionInfo {
  const char* name;
  std::string Options::* value;
  const char* usage;
  // Shown in the usage text only; parsing never stores it.
  const char* defaultValue;
};

// In name order, as the usage text lists them.
const OptionInfo kOptions[] = {
    {"cpuprofile", &Options::cpuprofile, "write cpu profile to this file", "cpu.pprof"},
    {"memprofile", &Options::memprofile, "write memory profile to this file", "mem.prof"},
};

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is no option, a lone "-" included, ends the parsing without an
    // error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {ParseResult::kError, "bad flag syntax: " + arg};

    bool hasValue = false;
    std::string value;
    // Splits at the first '=': -cpuprofile=a=b stores "a=b", and -cpuprofile= stores an empty
    // value without taking the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    const OptionInfo* option = nullptr;
    for (const OptionInfo& o : kOptions)
      if (name == o.name) option = &o;
    if (option == nullptr) {
      if (name == "help" || name == "h") return {ParseResult::kHelp, {}};
      return {ParseResult::kError, "flag provided but not defined: -" + name};
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return {ParseResult::kError, "flag needs an argument: -" + name};
      // Taken whatever it looks like: -cpuprofile -memprofile stores "-memprofile" as the file
      // name.
      value = args[++i];
    }
    options.*(option->value) = value;
  }
  return {};
}

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const OptionInfo& o : kOptions) {
    text += std::string("  -") + o.name + " string\n";
    text += std::string("    \t") + o.usage + " (default " + Quote(o.defaultValue) + ")\n";
  }
  return text;
}

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  // With argc 0 there is no program name to skip, and starting at argv + 1 would lie past the end
  // of the range.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult result = ParseOptions(args, line.options);
  if (result.outcome == ParseResult::kOk) return line;
  line.exit = true;
  line.status = result.outcome == ParseResult::kHelp ? 0 : 2;
  line.message = result.outcome == ParseResult::kError ? result.error + "\n" : "";
  line.message += UsageText(argc > 0 ? argv[0] : "");
  return line;
}

// An unset or empty value is no error and leaves hz as it is; hz is written only after the range
// check.
std::string ParseCpuProfileFrequency(const char* value, int& hz) {
  if (value == nullptr || *value == '\0') return {};
  int64_t n = 0;
  // Stopping once n passes the maximum keeps a long run of digits from overflowing. A sign, space
  // or letter sets n to -1, so either way the range check below refuses the value.
  for (const char* p = value; *p != '\0' && n <= profile::kMaxCpuProfileFrequency; ++p) {
    if (*p < '0' || *p > '9') {
      n = -1;
      break;
    }
    n = n * 10 + (*p - '0');
  }
  if (n < 1 || n > profile::kMaxCpuProfileFrequency) {
    return "invalid value " + Quote(value) + " for CPUPROFILE_FREQUENCY: want samples per second, " +
           "a whole number from 1 to " + std::to_string(profile::kMaxCpuProfileFrequency);
  }
  hz = static_cast<int>(n);
  return {};
}

Options ParseOptionsOrExit(int argc, char** argv) {
  CommandLine line = ParseCommandLine(argc, argv);
  if (!line.exit) {
    const char* rate = std::getenv("CPUPROFILE_FREQUENCY");
    std::string error = ParseCpuProfileFrequency(rate, line.options.cpuProfileFrequency);
    if (error.empty()) return line.options;
    line.status = 2;
    line.message = error + "\n";
  }
  std::fputs(line.message.c_str(), stderr);
  std::exit(line.status);
}
