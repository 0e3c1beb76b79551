// A libdwfl module's frames at an address: from its DWARF where that covers the address, else from
// its symbol table. Symbolize names this way the code that nothing cheaper names, and the frame
// table's build step every address of the executable, so that the table answers as Symbolize would.
// Nothing here is signal-safe: it allocates and reads files.
#pragma once

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "profile/symbolize/dwarf_frames.h"
#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/source_frame.h"

namespace profile {

// Appends the frame of the symbol in `index` that covers `address`, if one does.
void AppendSymbolFrame(const SymbolIndex& index, uint64_t address, std::vector<SourceFrame>* frames);

class ModuleFrames {
 public:
  // Appends the frames at module address `addr`, innermost first; nothing where neither the DWARF
  // nor a symbol names it.
  void Append(Dwfl_Module* mod, Dwarf_Addr addr, std::vector<SourceFrame>* frames);

  // The module's function symbols by address, indexed on first use and kept.
  const SymbolIndex& Symbols(Dwfl_Module* mod);

  // Forgets every module: after a new report some may be gone.
  void Clear();

 private:
  DwarfFrames dwarf_;
  std::unordered_map<Dwfl_Module*, SymbolIndex> symbols_;
};

}  // namespace profile
