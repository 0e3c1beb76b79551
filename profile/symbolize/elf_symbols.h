// ELF function symbols read in place through libelf: a shared object's table and build ID from its
// file (or its separate debug file), or the table libdwfl loaded for a module. The symbolizer names
// a library's code from these without opening libdwfl, where libdwfl would only have read the same
// table: the library's own file has no DWARF.
// Must not call up into the symbolizer or write anything. Nothing here is signal-safe: it
// allocates and reads files.
#pragma once

#include <gelf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

// Lowercase hex of a build ID's bytes.
std::string HexBuildId(const void* bits, size_t size);

// The first section of `elf` called `name` (or of type `type`), or null.
Elf_Scn* FindSection(Elf* elf, std::string_view name, GElf_Shdr* shdr);
Elf_Scn* FindSection(Elf* elf, Elf64_Word type);

// A 64-bit symbol table as libelf holds it, checked once when read.
class SymbolTable {
 public:
  // False, leaving the table empty, if `table` cannot be read in place: compressed, not 64-bit,
  // a name outside its strings, extended section indexes.
  bool Read(Elf* elf, Elf_Scn* table);
  size_t size() const { return count_; }

  // Calls f(name, address, size, binding) for each defined, named function symbol (undefined
  // symbols are imports: their address is not their code) whose address `want` accepts. Symbols of
  // loaded sections are moved by `bias`. `want` sees each address before its name is read: a pass
  // over a system library's ten thousand symbols then reads few of its names.
  template <typename W, typename F>
  void ForEachWantedFunctionSymbol(uint64_t bias, W want, F f) const {
    for (size_t i = 1; i < count_; ++i) {
      const Elf64_Sym& s = symbols_[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF) continue;
      const bool moved = s.st_shndx >= SHN_LORESERVE || s.st_shndx >= allocated_.size() || allocated_[s.st_shndx];
      const uint64_t address = s.st_value + (moved ? bias : 0);
      if (!want(address) || names_[s.st_name] == '\0') continue;
      f(names_ + s.st_name, address, s.st_size, ELF64_ST_BIND(s.st_info));
    }
  }
  template <typename F>
  void ForEachFunctionSymbol(uint64_t bias, F f) const {
    ForEachWantedFunctionSymbol(bias, [](uint64_t) { return true; }, f);
  }

 private:
  const Elf64_Sym* symbols_ = nullptr;
  size_t count_ = 0;
  const char* names_ = nullptr;
  std::vector<bool> allocated_;  // by section index
};

// The function symbols of the file at a path, from the table libdwfl would choose.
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
  const SymbolTable& table() const { return table_; }

 private:
  Elf* file_ = nullptr;
  Elf* debug_ = nullptr;  // the separate debug file, if it was opened
  std::string buildId_;
  SymbolTable table_;
};

}  // namespace profile
