// A shared object's function symbols and build ID, read straight from its file (or its separate
// debug file). The symbolizer names a library's code from these without opening libdwfl, where
// libdwfl would only have read the same table: the library's own file has no DWARF.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace profile {

// Whether every symbol of a 64-bit table names a string inside `names`, which ends in a NUL, and
// none needs the extended section index table.
inline bool SymbolTableFits(const Elf64_Sym* symbols, size_t count, const char* names, size_t namesSize) {
  for (size_t i = 1; i < count; ++i) {
    if (symbols[i].st_shndx == SHN_XINDEX || symbols[i].st_name >= namesSize) return false;
  }
  return namesSize > 0 && names[namesSize - 1] == '\0';
}

// Calls f(name, address, size, binding) for each defined, named function symbol of a table that
// fits (undefined symbols are imports: their address is not their code) whose address `want`
// accepts. Symbols of loaded sections are moved by `bias`. `want` sees each address before its
// name is read: a pass over a system library's ten thousand symbols then reads few of its names.
template <typename W, typename F>
void ForEachWantedFunctionSymbolIn(const Elf64_Sym* symbols, size_t count, const char* names,
                                   const std::vector<bool>& allocated, uint64_t bias, W want, F f) {
  for (size_t i = 1; i < count; ++i) {
    const Elf64_Sym& s = symbols[i];
    const int type = ELF64_ST_TYPE(s.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF) continue;
    const bool moved = s.st_shndx >= SHN_LORESERVE || s.st_shndx >= allocated.size() || allocated[s.st_shndx];
    const uint64_t address = s.st_value + (moved ? bias : 0);
    if (!want(address) || names[s.st_name] == '\0') continue;
    f(names + s.st_name, address, s.st_size, ELF64_ST_BIND(s.st_info));
  }
}

// The same for every address. False, without calling f, if the table does not fit its strings.
template <typename F>
bool ForEachFunctionSymbolIn(const Elf64_Sym* symbols, size_t count, const char* names, size_t namesSize,
                             const std::vector<bool>& allocated, uint64_t bias, F f) {
  if (!SymbolTableFits(symbols, count, names, namesSize)) return false;
  ForEachWantedFunctionSymbolIn(symbols, count, names, allocated, bias, [](uint64_t) { return true; }, f);
  return true;
}

// The GNU build ID (lowercase hex) in a run of ELF notes; empty if there is none.
std::string BuildIdFromNotes(const char* begin, const char* end);

class ElfSymbols {
 public:
  ElfSymbols() = default;
  ElfSymbols(const ElfSymbols&) = delete;
  ElfSymbols& operator=(const ElfSymbols&) = delete;
  ~ElfSymbols();

  // False when the file is not a readable 64-bit ELF object with a symbol table, or when libdwfl
  // would read more than a symbol table from it (DWARF, mini debug information).
  bool Open(const std::string& path);

  const std::string& buildId() const { return buildId_; }  // lowercase hex; empty: none

  // See ForEachWantedFunctionSymbolIn; the table libdwfl would choose. Nothing if it does not fit.
  template <typename W, typename F>
  void ForEachWantedFunctionSymbol(uint64_t bias, W want, F f) const {
    if (fits_) ForEachWantedFunctionSymbolIn(symbols_, count_, names_, allocated_, bias, want, f);
  }
  template <typename F>
  void ForEachFunctionSymbol(uint64_t bias, F f) const {
    ForEachWantedFunctionSymbol(bias, [](uint64_t) { return true; }, f);
  }

 private:
  std::vector<std::pair<const char*, size_t>> mappings_;  // the file and its debug file
  std::string buildId_;
  std::vector<bool> allocated_;  // by section index
  const Elf64_Sym* symbols_ = nullptr;
  size_t count_ = 0;
  const char* names_ = nullptr;
  size_t namesSize_ = 0;
  bool fits_ = false;  // checked once, on opening
};

}  // namespace profile
