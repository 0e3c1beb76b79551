// The regions of this process's address space, as /proc/self/maps lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

struct MapsEntry {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t fileOffset = 0;
  bool executable = false;
  std::string path;  // empty for anonymous memory; "[vdso]" and the like for special regions
};

// Parses the text of a maps file; lines that do not parse are skipped. Entries stay in file order
// (ascending addresses).
std::vector<MapsEntry> ParseMaps(std::string_view text);

// This process's current maps; empty if /proc is not readable.
std::vector<MapsEntry> ReadSelfMaps();

// The entry containing `address` in `maps` (sorted), or nullptr.
const MapsEntry* FindMapsEntry(const std::vector<MapsEntry>& maps, uint64_t address);

}  // namespace profile
