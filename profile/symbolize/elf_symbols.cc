#include "profile/symbolize/elf_symbols.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace profile {
namespace {

bool Fits(uint64_t offset, uint64_t size, size_t total) { return offset <= total && size <= total - offset; }


// A whole ELF file mapped read-only, with its section headers checked to lie inside it.
struct ElfImage {
  const char* data = nullptr;
  size_t size = 0;
  std::vector<Elf64_Shdr> sections;
  const char* sectionNames = nullptr;
  size_t sectionNamesSize = 0;

  std::string_view NameOf(const Elf64_Shdr& sh) const {
    return sh.sh_name < sectionNamesSize ? std::string_view(sectionNames + sh.sh_name) : std::string_view();
  }
  bool Holds(const Elf64_Shdr& sh) const { return sh.sh_type == SHT_NOBITS || Fits(sh.sh_offset, sh.sh_size, size); }
};

// Maps `path`; false if it is not a 64-bit little-endian ELF file whose headers fit.
bool MapElf(const std::string& path, ElfImage* image, std::vector<std::pair<const char*, size_t>>* mappings) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void* m = fstat(fd, &st) == 0 && st.st_size > 0
                ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                : MAP_FAILED;
  close(fd);
  if (m == MAP_FAILED) return false;
  image->data = static_cast<const char*>(m);
  image->size = static_cast<size_t>(st.st_size);
  mappings->push_back({image->data, image->size});

  Elf64_Ehdr eh;
  if (image->size < sizeof eh) return false;
  std::memcpy(&eh, image->data, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
      !Fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), image->size)) {
    return false;
  }
  image->sections.resize(eh.e_shnum);
  std::memcpy(image->sections.data(), image->data + eh.e_shoff, image->sections.size() * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = image->sections[eh.e_shstrndx];
  if (!Fits(names.sh_offset, names.sh_size, image->size) || names.sh_size == 0 ||
      image->data[names.sh_offset + names.sh_size - 1] != '\0') {
    return false;
  }
  image->sectionNames = image->data + names.sh_offset;
  image->sectionNamesSize = names.sh_size;
  return true;
}

std::string BuildIdOf(const ElfImage& image) {
  for (const Elf64_Shdr& sh : image.sections) {
    if (sh.sh_type != SHT_NOTE || !image.Holds(sh)) continue;
    std::string id = BuildIdFromNotes(image.data + sh.sh_offset, image.data + sh.sh_offset + sh.sh_size);
    if (!id.empty()) return id;
  }
  return "";
}

const Elf64_Shdr* SectionOfType(const ElfImage& image, uint32_t type) {
  for (const Elf64_Shdr& sh : image.sections) {
    if (sh.sh_type == type) return &sh;
  }
  return nullptr;
}

}  // namespace

std::string BuildIdFromNotes(const char* p, const char* end) {
  while (end - p >= static_cast<ptrdiff_t>(sizeof(Elf64_Nhdr))) {
    Elf64_Nhdr nh;
    std::memcpy(&nh, p, sizeof nh);
    const char* name = p + sizeof nh;
    const uint64_t nameSpace = (uint64_t{nh.n_namesz} + 3) & ~uint64_t{3};
    const uint64_t descSpace = (uint64_t{nh.n_descsz} + 3) & ~uint64_t{3};
    if (nameSpace + descSpace > static_cast<uint64_t>(end - name)) break;
    const char* desc = name + nameSpace;
    if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (uint32_t k = 0; k < nh.n_descsz; ++k) {
        const auto b = static_cast<unsigned char>(desc[k]);
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      return hex;
    }
    p = desc + descSpace;
  }
  return "";
}

ElfSymbols::~ElfSymbols() {
  for (auto [data, size] : mappings_) munmap(const_cast<char*>(data), size);
}

bool ElfSymbols::Open(const std::string& path) {
  ElfImage file;
  if (!MapElf(path, &file, &mappings_)) return false;
  for (const Elf64_Shdr& sh : file.sections) {
    const std::string_view name = file.NameOf(sh);
    if (name == ".gnu_debugdata" || (name == ".debug_info" && sh.sh_type != SHT_NOBITS)) return false;
  }
  buildId_ = BuildIdOf(file);
  // libdwfl's choice: the file's .symtab, else that of its separate debug file (found by build
  // ID), else the file's .dynsym.
  const ElfImage* from = &file;
  const Elf64_Shdr* table = SectionOfType(file, SHT_SYMTAB);
  ElfImage debug;
  if (table == nullptr && buildId_.size() > 2) {
    const std::string debugPath =
        "/usr/lib/debug/.build-id/" + buildId_.substr(0, 2) + "/" + buildId_.substr(2) + ".debug";
    struct stat st;
    if (stat(debugPath.c_str(), &st) == 0) {
      if (!MapElf(debugPath, &debug, &mappings_) || BuildIdOf(debug) != buildId_) return false;
      if ((table = SectionOfType(debug, SHT_SYMTAB)) != nullptr) from = &debug;
    }
  }
  if (table == nullptr) table = SectionOfType(file, SHT_DYNSYM);
  if (table == nullptr || table->sh_link >= from->sections.size() || (table->sh_flags & SHF_COMPRESSED) != 0) {
    return false;
  }
  const Elf64_Shdr& strings = from->sections[table->sh_link];
  if (table->sh_type == SHT_NOBITS || strings.sh_type == SHT_NOBITS || !from->Holds(*table) || !from->Holds(strings) ||
      (strings.sh_flags & SHF_COMPRESSED) != 0 || table->sh_offset % alignof(Elf64_Sym) != 0) {
    return false;
  }
  allocated_.resize(from->sections.size());
  for (size_t i = 0; i < from->sections.size(); ++i) allocated_[i] = (from->sections[i].sh_flags & SHF_ALLOC) != 0;
  symbols_ = reinterpret_cast<const Elf64_Sym*>(from->data + table->sh_offset);
  count_ = table->sh_size / sizeof(Elf64_Sym);
  names_ = from->data + strings.sh_offset;
  namesSize_ = strings.sh_size;
  fits_ = SymbolTableFits(symbols_, count_, names_, namesSize_);
  return true;
}


}  // namespace profile
