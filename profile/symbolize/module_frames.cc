/*
 * Resolves an address through DWARF and, where that yields nothing, through a symbol index built
 * once per module and cached under its pointer.
 */
#include "profile/symbolize/module_frames.h"

#include "profile/symbolize/symbolizer.h"

namespace profile {

void AppendSymbolFrame(const SymbolIndex& index, uint64_t address, std::vector<SourceFrame>* frames) {
  if (const char* name = index.Find(address)) frames->push_back({FunctionNameFromLinkageName(name), name, "", 0, 0});
}

void ModuleFrames::Append(Dwfl_Module* mod, Dwarf_Addr addr, std::vector<SourceFrame>* frames) {
  if (dwarf_.Append(mod, addr, frames)) return;
  AppendSymbolFrame(Symbols(mod), addr, frames);
}

const SymbolIndex& ModuleFrames::Symbols(Dwfl_Module* mod) {
  auto [it, inserted] = symbols_.try_emplace(mod);
  // A module without symbols keeps its empty index, so it is not read again.
  if (inserted) it->second = SymbolIndex(FunctionSymbols(mod));
  return it->second;
}

void ModuleFrames::Clear() {
  dwarf_.Clear();
  // A new module may reuse a freed one's address and would otherwise get its symbols; references
  // from Symbols() end here.
  symbols_.clear();
}

}  // namespace profile
