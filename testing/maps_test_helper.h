// Tests only: this process's regions as /proc/self/maps lists them, to hold LoadedCode against.
#pragma once

#include <string_view>
#include <vector>

#include "profile/symbolize/loaded_code.h"

namespace profile {

// The executable mappings in the text of a maps file, as LoadedCode lists code; lines that do not
// parse are skipped. Entries stay in file order (ascending addresses).
std::vector<MappedObject> ParseMaps(std::string_view text);

// This process's current maps; empty if /proc is not readable.
std::vector<MappedObject> ReadSelfMaps();

}  // namespace profile
