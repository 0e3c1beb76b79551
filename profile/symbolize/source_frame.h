// The frames a code address resolves to, as the symbolizer, the frame table and the profile writer
// pass them on. Plain data: nothing here allocates by itself, locks or calls anything.
#pragma once

#include <cstdint>
#include <string>

namespace profile {

// One function's part in the code at an address: the real function or one inlined into it.
struct SourceFrame {
  std::string name;        // e.g. "ns::Class::Method"; see FunctionNameFromDemangled
  std::string systemName;  // linkage (mangled) or symbol name; empty when there is none
  std::string file;        // where this function's code at the address comes from; empty: unknown
  int64_t line = 0;        // 0: unknown
  int64_t startLine = 0;   // line of the function's declaration; 0: unknown

  bool operator==(const SourceFrame&) const = default;
};

}  // namespace profile
