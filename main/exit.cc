#include "main/exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "profile/profile.h"
#include "support/io.h"
#include "support/text.h"

namespace {

// A failure to write standard error leaves nothing to say it with: ignored.
void WriteStderr(const char* p, size_t size) { WriteAll(STDERR_FILENO, p, size); }

void WriteStderr(const std::string& text) { WriteStderr(text.data(), text.size()); }

// stdio only: iostreams synchronised with stdio (the default) buffer nothing of their own, and
// including <iostream> would cost every run the streams' start-up (about 80 us).
[[noreturn]] void FlushAndExit(int status, const std::string& text) {
  std::fflush(nullptr);
  WriteStderr(text);
  _exit(status);
}

// The logger's time stamp, "YYYY/MM/DD HH:MM:SS" in local time, into stamp[32]; empty if the time
// cannot be had.
void Stamp(char* stamp) {
  stamp[0] = '\0';
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, 32, "%Y/%m/%d %H:%M:%S", &local);
}

// `text` as one line: a file name may hold a newline or other control bytes, which are written as
// \n, \t, \r or \xHH; all else, bytes past ASCII too, as it is.
std::string OneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      line += c;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      line += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
    } else {
      AppendByteEscape(b, &line);
    }
  }
  return line;
}

// The logger's line: "YYYY/MM/DD HH:MM:SS text\n".
std::string Stamped(const std::string& text) {
  char stamp[32];
  Stamp(stamp);
  return std::string(stamp) + " " + OneLine(text) + "\n";
}

}  // namespace

void LogLine(const std::string& text) {
  std::fflush(nullptr);
  WriteStderr(Stamped(text));
}

void LogFatal(const std::string& text) { FlushAndExit(1, Stamped(text)); }

void ExitWithOptionError(const std::string& line) { FlushAndExit(2, OneLine(line) + "\n"); }

__attribute__((noinline)) void ThrowWithStack(const char* message) {
  throw FatalError(message, profile::CaptureStack(1));  // 1: this function's own frame
}

void ReportOutOfMemoryAndExit() {
  std::fflush(nullptr);
  static const char kText[] = " out of memory\n";
  char line[32 + sizeof kText];
  Stamp(line);
  std::strcat(line, kText);
  WriteStderr(line, std::strlen(line));
  _exit(2);
}

void ReportFatalAndExit(const FatalError& e) {
  FlushAndExit(2, "fatal error: " + std::string(e.message) + "\n\n" + profile::SymbolizedStack(e.stack));
}
