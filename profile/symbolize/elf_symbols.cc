#include "profile/symbolize/elf_symbols.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <unistd.h>

namespace profile {
namespace {

// The file at `path` as a 64-bit ELF object, mapped; null if it is none.
Elf* OpenElf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  // Everything is read from the mapping (or, failing that, read in now): no descriptor is kept.
  if (elf != nullptr && (elf_kind(elf) != ELF_K_ELF || gelf_getclass(elf) != ELFCLASS64 ||
                         elf_cntl(elf, ELF_C_FDREAD) != 0)) {
    elf_end(elf);
    elf = nullptr;
  }
  close(fd);
  return elf;
}

std::string BuildIdOf(Elf* elf) {
  const void* bits = nullptr;
  const ssize_t size = dwelf_elf_gnu_build_id(elf, &bits);
  return size > 0 ? HexBuildId(bits, static_cast<size_t>(size)) : "";
}

}  // namespace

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

Elf_Scn* FindSection(Elf* elf, std::string_view name, GElf_Shdr* shdr) {
  size_t strndx = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &strndx) != 0) return nullptr;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    const char* at = gelf_getshdr(scn, shdr) != nullptr ? elf_strptr(elf, strndx, shdr->sh_name) : nullptr;
    if (at != nullptr && name == at) return scn;
  }
  return nullptr;
}

Elf_Scn* FindSection(Elf* elf, Elf64_Word type) {
  GElf_Shdr shdr;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    if (gelf_getshdr(scn, &shdr) != nullptr && shdr.sh_type == type) return scn;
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

ElfSymbols::~ElfSymbols() {
  elf_end(file_);
  elf_end(debug_);
}

bool ElfSymbols::Open(const std::string& path) {
  if ((file_ = OpenElf(path)) == nullptr) return false;
  GElf_Shdr shdr;
  if (FindSection(file_, ".gnu_debugdata", &shdr) != nullptr ||
      (FindSection(file_, ".debug_info", &shdr) != nullptr && shdr.sh_type != SHT_NOBITS)) {
    return false;
  }
  buildId_ = BuildIdOf(file_);
  // libdwfl's choice: the file's .symtab, else that of its separate debug file (found by build
  // ID), else the file's .dynsym.
  Elf* from = file_;
  Elf_Scn* table = FindSection(file_, SHT_SYMTAB);
  if (table == nullptr && buildId_.size() > 2) {
    const std::string debugPath =
        "/usr/lib/debug/.build-id/" + buildId_.substr(0, 2) + "/" + buildId_.substr(2) + ".debug";
    if (access(debugPath.c_str(), F_OK) == 0) {
      if ((debug_ = OpenElf(debugPath)) == nullptr || BuildIdOf(debug_) != buildId_) return false;
      if ((table = FindSection(debug_, SHT_SYMTAB)) != nullptr) from = debug_;
    }
  }
  if (table == nullptr) table = FindSection(file_, SHT_DYNSYM);
  return table != nullptr && table_.Read(from, table);
}

}  // namespace profile
