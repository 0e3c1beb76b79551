// The two ways this program ends itself: the logger's fatal line (status 1) and the report of a
// FatalError that unwound to the entry point (status 2). Both flush standard I/O first and then
// leave with _exit, so that the last thing written is theirs: no atexit handler or static
// destructor runs after it.
#include "profile/process.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "profile/symbolizer.h"
#include "profile/unwind.h"

namespace profile {
namespace {

std::atomic<void (*)()> beforeExit{nullptr};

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

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIx64, v);
  return buf;
}

// "/lib/x86_64-linux-gnu/libc.so.6+0x2724a": enough to look the frame up offline.
std::string ObjectOffset(const Symbols& symbols, int object, uintptr_t pc) {
  if (object < 0) return Hex(pc);
  const MappedObject& o = symbols.objects[static_cast<size_t>(object)];
  return o.path + "+" + Hex(pc - o.start + o.fileOffset);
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

void SetBeforeExitHook(void (*hook)()) { beforeExit.store(hook); }

void LogLine(const std::string& text) {
  std::fflush(nullptr);
  WriteStderr(Stamped(text));
}

void LogFatal(const std::string& text) {
  // Taken, not read: a hook that fails into LogFatal itself must not run again.
  if (void (*hook)() = beforeExit.exchange(nullptr)) hook();
  FlushAndExit(1, Stamped(text));
}

__attribute__((noinline)) void ThrowWithStack(const char* message) {
  uintptr_t pcs[64];
  size_t n = CaptureReturnAddresses(pcs, 64, 1);  // 1: this function's own frame
  throw FatalError(message, std::vector<uintptr_t>(pcs, pcs + n));
}

void ReportFatalAndExit(const FatalError& e) {
  std::string text = "fatal error: " + std::string(e.message) + "\n\n";
  std::vector<uintptr_t> pcs;
  for (uintptr_t ret : e.stack) pcs.push_back(ret - 1);  // the call, not the instruction after it
  Symbols symbols = Symbolize(pcs);
  for (size_t i = 0; i < pcs.size(); ++i) {
    const SymbolizedAddress& a = symbols.addresses[i];
    if (a.frames.empty()) text += "??\n\t" + ObjectOffset(symbols, a.object, pcs[i]) + "\n";
    for (size_t k = 0; k < a.frames.size(); ++k) {
      const SourceFrame& f = a.frames[k];
      text += f.name.empty() ? "??" : f.name;
      text += k + 1 < a.frames.size() ? " (inlined)\n\t" : "\n\t";
      text += f.file.empty() ? ObjectOffset(symbols, a.object, pcs[i]) : f.file + ":" + std::to_string(f.line);
      text += "\n";
    }
  }
  FlushAndExit(2, text);
}

}  // namespace profile
