// ELF function symbols read in place through libelf: a shared object's table and build ID from its
// file (or its separate debug file), or the table libdwfl loaded for a module; and their index by
// address, from which the symbolizer and the frame table's build step name code without DWARF.
// The symbolizer names a library's code from its own table without opening libdwfl, where libdwfl
// would only have read the same table: the library's own file has no DWARF.
// Must not call up into the symbolizer or write anything. Nothing here is signal-safe: it
// allocates and reads files.
#pragma once

#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

// Lowercase hex of a build ID's bytes.
std::string HexBuildId(const void* bits, size_t size);

// The GNU build ID of `elf` (lowercase hex); empty if it has none.
std::string BuildId(Elf* elf);

// The first section of `elf` of type `type`, and called `name` if one is given; null if none is.
Elf_Scn* FindSection(Elf* elf, Elf64_Word type, std::string_view name = {});

// A function symbol as its table lists it.
struct FunctionSymbol {
  uint64_t address;
  uint64_t size;
  const char* name;  // in the table's data
  int binding;
};

// A 64-bit symbol table as libelf holds it, checked once when read.
class SymbolTable {
 public:
  // False, leaving the table empty, if `table` cannot be read in place: compressed, not 64-bit,
  // a name outside its strings, extended section indexes.
  bool Read(Elf* elf, Elf_Scn* table);
  size_t size() const { return count_; }

  // The defined, named function symbols in table order (undefined symbols are imports: their
  // address is not their code). Symbols of loaded sections are moved by `bias`.
  std::vector<FunctionSymbol> FunctionSymbols(uint64_t bias) const;

 private:
  const Elf64_Sym* symbols_ = nullptr;
  size_t count_ = 0;
  const char* names_ = nullptr;
  std::vector<bool> allocated_;  // by section index
};

// The function symbols of the table libdwfl reads for `mod`, at module addresses.
std::vector<FunctionSymbol> FunctionSymbols(Dwfl_Module* mod);

// One table's function symbols by address, for naming code: the symbol starting last at or before
// an address names it if it covers the address (by its size, else up to the next start, else one
// byte). Of aliases at one address the one people know wins: global before weak before local, the
// default version of a name first, then the shortest (not "__GI_..."), then the first listed.
// Symbolize and the build step that makes the frame table both name code from this, so they agree.
class SymbolIndex {
 public:
  SymbolIndex() = default;
  explicit SymbolIndex(const std::vector<FunctionSymbol>& symbols);

  // The name of the symbol covering `address`; null if none does.
  const char* Find(uint64_t address) const;

  size_t size() const { return lows_.size(); }
  uint64_t low(size_t i) const { return lows_[i]; }    // ascending
  uint64_t high(size_t i) const { return highs_[i]; }  // entry i covers [low(i), high(i))
  const char* name(size_t i) const { return names_[i]; }

 private:
  std::vector<uint64_t> lows_;
  std::vector<uint64_t> highs_;
  std::vector<const char*> names_;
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

  // The table's index at load bias `bias`, built on first use and kept.
  const SymbolIndex& Index(uint64_t bias);

 private:
  Elf* file_ = nullptr;
  Elf* debug_ = nullptr;  // the separate debug file, if it was opened
  std::string buildId_;
  SymbolTable table_;
  bool indexed_ = false;
  uint64_t indexBias_ = 0;
  SymbolIndex index_;
};

}  // namespace profile
