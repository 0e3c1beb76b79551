// A file-backed code region of this process, as /proc/self/maps would list it: what LoadedCode
// finds and what a profile's mappings are made of.
#pragma once

#include <cstdint>
#include <string>

namespace profile {

struct MappedObject {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t fileOffset = 0;
  std::string path;     // empty for anonymous memory; "[vdso]" and the like for special regions
  uint64_t bias = 0;    // the object's load bias, as the dynamic linker applied it; 0 where unknown
  std::string buildId;  // the object's GNU build ID, lowercase hex; empty: unknown
};

}  // namespace profile
