#include "main/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "profile/profile.h"

namespace {

void WriteStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void FlushAndExit(int status, const std::string& text) {
  // stdio only: iostreams synchronised with stdio (the default) buffer nothing of their own, and
  // including <iostream> would cost every run the streams' start-up (about 80 us).
  std::fflush(nullptr);
  WriteStderr(text);
  _exit(status);
}

// The logger's line: "YYYY/MM/DD HH:MM:SS text\n" in local time.
std::string Stamped(const std::string& text) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp) + " " + text + "\n";
}

}  // namespace

void LogLine(const std::string& text) {
  std::fflush(nullptr);
  WriteStderr(Stamped(text));
}

void LogFatal(const std::string& text) { FlushAndExit(1, Stamped(text)); }

__attribute__((noinline)) void ThrowWithStack(const char* message) {
  throw FatalError(message, profile::CaptureStack(1));  // 1: this function's own frame
}

void ReportFatalAndExit(const FatalError& e) {
  FlushAndExit(2, "fatal error: " + std::string(e.message) + "\n\n" + profile::SymbolizedStack(e.stack));
}
