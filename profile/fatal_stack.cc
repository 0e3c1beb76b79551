// The fatal path's stack: captured where the failure happened, symbolized when it is reported.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "profile/symbolize/symbolizer.h"
#include "profile/unwind/unwind.h"

namespace profile {
namespace {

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

}  // namespace

__attribute__((noinline)) std::vector<uintptr_t> CaptureStack(size_t skip) {
  uintptr_t pcs[64];
  size_t n = CaptureReturnAddresses(pcs, 64, skip + 1);  // + 1: this function's own frame
  return std::vector<uintptr_t>(pcs, pcs + n);
}

std::string SymbolizedStack(const std::vector<uintptr_t>& returnAddresses) {
  std::vector<uintptr_t> pcs;
  for (uintptr_t ret : returnAddresses) pcs.push_back(ret - 1);  // the call, not the instruction after it
  Symbols symbols = Symbolize(pcs);
  std::string text;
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
  return text;
}

}  // namespace profile
