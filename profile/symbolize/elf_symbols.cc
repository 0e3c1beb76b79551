#include "profile/symbolize/elf_symbols.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace profile {
namespace {

// The file at `path` as a 64-bit ELF object, mapped; null if it is none.
Elf* OpenElf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  // Everything is read from the mapping (or, failing that, read in now): no descriptor is kept.
  if (elf != nullptr &&
      (elf_kind(elf) != ELF_K_ELF || gelf_getclass(elf) != ELFCLASS64 || elf_cntl(elf, ELF_C_FDREAD) != 0)) {
    elf_end(elf);
    elf = nullptr;
  }
  close(fd);
  return elf;
}

}  // namespace

std::string BuildId(Elf* elf) {
  const void* bits = nullptr;
  const ssize_t size = elf != nullptr ? dwelf_elf_gnu_build_id(elf, &bits) : -1;
  return size > 0 ? HexBuildId(bits, static_cast<size_t>(size)) : "";
}

std::string HexBuildId(const void* bits, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    const auto b = static_cast<const unsigned char*>(bits)[i];
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

Elf_Scn* FindSection(Elf* elf, Elf64_Word type, std::string_view name) {
  size_t strndx = 0;
  if (elf == nullptr || (!name.empty() && elf_getshdrstrndx(elf, &strndx) != 0)) return nullptr;
  GElf_Shdr shdr;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != type) continue;
    const char* at = name.empty() ? nullptr : elf_strptr(elf, strndx, shdr.sh_name);
    if (name.empty() || (at != nullptr && name == at)) return scn;
  }
  return nullptr;
}

bool SymbolTable::Read(Elf* elf, Elf_Scn* table) {
  *this = SymbolTable();
  GElf_Shdr sh, strings;
  Elf_Scn* stringScn = nullptr;
  size_t sections = 0;
  if (gelf_getclass(elf) != ELFCLASS64 || gelf_getshdr(table, &sh) == nullptr ||
      (stringScn = elf_getscn(elf, sh.sh_link)) == nullptr || gelf_getshdr(stringScn, &strings) == nullptr ||
      ((sh.sh_flags | strings.sh_flags) & SHF_COMPRESSED) != 0 || elf_getshdrnum(elf, &sections) != 0) {
    return false;
  }
  Elf_Data* symbolData = elf_getdata(table, nullptr);
  Elf_Data* nameData = elf_getdata(stringScn, nullptr);
  if (symbolData == nullptr || symbolData->d_buf == nullptr || nameData == nullptr || nameData->d_buf == nullptr ||
      nameData->d_size == 0) {
    return false;
  }
  const auto* symbols = static_cast<const Elf64_Sym*>(symbolData->d_buf);
  const size_t count = symbolData->d_size / sizeof(Elf64_Sym);
  const auto* names = static_cast<const char*>(nameData->d_buf);
  if (names[nameData->d_size - 1] != '\0') return false;
  for (size_t i = 1; i < count; ++i) {
    if (symbols[i].st_shndx == SHN_XINDEX || symbols[i].st_name >= nameData->d_size) return false;
  }
  allocated_.resize(sections);
  for (size_t i = 0; i < sections; ++i) {
    GElf_Shdr s;
    allocated_[i] = gelf_getshdr(elf_getscn(elf, i), &s) != nullptr && (s.sh_flags & SHF_ALLOC) != 0;
  }
  symbols_ = symbols;
  count_ = count;
  names_ = names;
  return true;
}

std::vector<FunctionSymbol> SymbolTable::FunctionSymbols(uint64_t bias) const {
  std::vector<FunctionSymbol> out;
  out.reserve(count_);  // pages past the function symbols are never touched
  for (size_t i = 1; i < count_; ++i) {
    const Elf64_Sym& s = symbols_[i];
    const int type = ELF64_ST_TYPE(s.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || names_[s.st_name] == '\0') continue;
    const bool moved = s.st_shndx >= SHN_LORESERVE || s.st_shndx >= allocated_.size() || allocated_[s.st_shndx];
    out.push_back({s.st_value + (moved ? bias : 0), s.st_size, names_ + s.st_name, ELF64_ST_BIND(s.st_info)});
  }
  return out;
}

std::vector<FunctionSymbol> FunctionSymbols(Dwfl_Module* mod) {
  // A single 64-bit table is read in place: dwfl_module_getsym_info takes libelf's locks three
  // times a symbol, which for a system library's ten thousand symbols cost more than the rest of
  // its lookups.
  const int n = dwfl_module_getsymtab(mod);
  GElf_Sym sym;
  GElf_Addr addr = 0;
  GElf_Word section = SHN_UNDEF;
  Elf* elf = nullptr;
  Dwarf_Addr bias = 0;
  if (n > 1 && dwfl_module_getsym_info(mod, 1, &sym, &addr, &section, &elf, &bias) != nullptr) {
    Elf_Scn* scn = FindSection(elf, SHT_SYMTAB);  // libdwfl's preference
    if (scn == nullptr) scn = FindSection(elf, SHT_DYNSYM);
    SymbolTable table;
    if (scn != nullptr && table.Read(elf, scn) && table.size() == size_t(n)) return table.FunctionSymbols(bias);
  }
  std::vector<FunctionSymbol> out;
  for (int i = 1; i < n; ++i) {  // several tables (minidebuginfo) or an unusual one
    const char* name = dwfl_module_getsym_info(mod, i, &sym, &addr, &section, nullptr, nullptr);
    const int type = GELF_ST_TYPE(sym.st_info);
    if (name == nullptr || *name == '\0' || (type != STT_FUNC && type != STT_GNU_IFUNC) || section == SHN_UNDEF)
      continue;
    out.push_back({addr, sym.st_size, name, GELF_ST_BIND(sym.st_info)});
  }
  return out;
}

namespace {

// Binding (0 global, 2 weak, 4 local) + 1 for a version that is not the name's default.
int Rank(const FunctionSymbol& s) {
  const char* version = std::strchr(s.name, '@');
  return (s.binding == STB_GLOBAL ? 0 : s.binding == STB_WEAK ? 2 : 4) + (version != nullptr && version[1] != '@');
}

bool Preferred(const FunctionSymbol& a, const FunctionSymbol& b) {
  const int ra = Rank(a), rb = Rank(b);
  return ra != rb ? ra < rb : std::strlen(a.name) < std::strlen(b.name);
}

}  // namespace

SymbolIndex::SymbolIndex(const std::vector<FunctionSymbol>& symbols) {
  // Sorted as (address, position) pairs: equal addresses keep table order, so of equal aliases
  // the one listed first wins. Only aliases' names are read: a system library's lie scattered
  // over its strings.
  std::vector<std::pair<uint64_t, uint32_t>> order(symbols.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = {symbols[i].address, i};
  std::sort(order.begin(), order.end());
  for (size_t from = 0, to; from < order.size(); from = to) {
    const FunctionSymbol* best = &symbols[order[from].second];
    for (to = from + 1; to < order.size() && order[to].first == best->address; ++to) {
      if (Preferred(symbols[order[to].second], *best)) best = &symbols[order[to].second];
    }
    lows_.push_back(best->address);
    highs_.push_back(best->size > 0      ? best->address + best->size
                     : to < order.size() ? order[to].first
                                         : best->address + 1);
    names_.push_back(best->name);
  }
}

const char* SymbolIndex::Find(uint64_t address) const {
  const size_t i = static_cast<size_t>(std::upper_bound(lows_.begin(), lows_.end(), address) - lows_.begin());
  return i > 0 && address < highs_[i - 1] ? names_[i - 1] : nullptr;
}

ElfSymbols::~ElfSymbols() {
  elf_end(file_);
  elf_end(debug_);
}

bool ElfSymbols::Open(const std::string& path) {
  if ((file_ = OpenElf(path)) == nullptr) return false;
  if (FindSection(file_, SHT_PROGBITS, ".gnu_debugdata") != nullptr ||
      FindSection(file_, SHT_PROGBITS, ".debug_info") != nullptr) {
    return false;
  }
  buildId_ = BuildId(file_);
  // libdwfl's choice: the file's .symtab, else that of its separate debug file (found by build
  // ID), else the file's .dynsym.
  Elf* from = file_;
  Elf_Scn* table = FindSection(file_, SHT_SYMTAB);
  if (table == nullptr && buildId_.size() > 2) {
    const std::string debugPath =
        "/usr/lib/debug/.build-id/" + buildId_.substr(0, 2) + "/" + buildId_.substr(2) + ".debug";
    if (access(debugPath.c_str(), F_OK) == 0) {
      if ((debug_ = OpenElf(debugPath)) == nullptr || BuildId(debug_) != buildId_) return false;
      if ((table = FindSection(debug_, SHT_SYMTAB)) != nullptr) from = debug_;
    }
  }
  if (table == nullptr) table = FindSection(file_, SHT_DYNSYM);
  return table != nullptr && table_.Read(from, table);
}

const SymbolIndex& ElfSymbols::Index(uint64_t bias) {
  if (!indexed_ || bias != indexBias_) {
    index_ = SymbolIndex(table_.FunctionSymbols(bias));
    indexed_ = true;
    indexBias_ = bias;
  }
  return index_;
}

}  // namespace profile
