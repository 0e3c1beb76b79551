// Parse checks that the arrays fit; Lookup checks each index it follows, so a damaged table
// gives wrong names at worst, never a read outside the section. The section is mapped only where
// the file holds all of it.
#include "profile/symbolize/frame_table.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "profile/symbolize/frame_table_format.h"
#include "profile/symbolize/loaded_code.h"

namespace profile {
namespace {

// Copies the value out because the arrays follow an ID of arbitrary length and may sit at any
// alignment; dereferencing a cast pointer would need an aligned one. Does no bounds check: the
// index must be within what Parse measured.
template <typename T>
T Load(const char* array, size_t index) {
  T value;
  std::memcpy(&value, array + index * sizeof(T), sizeof value);
  return value;
}

// How many of the `count` ascending u64 at `array` are at or below `address`.
size_t CountAtOrBelow(const char* array, size_t count, uint64_t address) {
  // Binary search for the first element above the address. With 10, 20, 30 and address 20: mid 1
  // holds 20, so low becomes 2; mid 2 holds 30, so high becomes 2, and the answer is 2. Even on
  // unsorted data it ends with a result between 0 and count.
  size_t low = 0, high = count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (Load<uint64_t>(array, mid) <= address) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

// Lays the arrays out one after another from the header's counts and keeps pointers into `bytes`,
// which must therefore outlive the table; only build IDs are copied. After false some fields may
// already be set, so the caller must discard the table.
bool FrameTable::Parse(std::string_view bytes) {
  if (bytes.size() < sizeof kFrameTableMagic + 4 * kFrameTableHeaderWords ||
      std::memcmp(bytes.data(), kFrameTableMagic, sizeof kFrameTableMagic) != 0) {
    return false;
  }
  uint32_t h[kFrameTableHeaderWords];
  std::memcpy(h, bytes.data() + sizeof kFrameTableMagic, sizeof h);
  // Widened to 64 bits so that offsets computed from huge 32-bit counts cannot wrap and pass the
  // size check below.
  const uint64_t idLength = h[0], count = h[1], items = h[2], frames = h[3], strings = h[4], stringBytes = h[5];
  uint64_t at = sizeof kFrameTableMagic + sizeof h;
  const uint64_t idAt = at;
  at += idLength;
  const uint64_t startsAt = at;
  at += 8 * count;
  const uint64_t chainStartAt = at;
  // One entry more than there are starts, so chain n - 1 ends at entry n even for the last start.
  // The string offsets below work the same way.
  at += 4 * (count + 1);
  const uint64_t itemsAt = at;
  at += 4 * items;
  const uint64_t framesAt = at;
  at += 4 * kFrameWords * frames;
  const uint64_t stringStartAt = at;
  at += 4 * (strings + 1);
  const uint64_t stringsAt = at;
  at += stringBytes;
  if (at > bytes.size()) return false;
  const char* base = bytes.data();
  buildId_.assign(base + idAt, idLength);
  starts_ = base + startsAt;
  chainStart_ = base + chainStartAt;
  chainItems_ = base + itemsAt;
  frames_ = base + framesAt;
  stringStart_ = base + stringStartAt;
  strings_ = base + stringsAt;
  count_ = static_cast<uint32_t>(count);
  itemCount_ = static_cast<uint32_t>(items);
  frameCount_ = static_cast<uint32_t>(frames);
  stringCount_ = static_cast<uint32_t>(strings);
  stringBytes_ = static_cast<uint32_t>(stringBytes);
  libraries_.clear();
  if (at + 4 > bytes.size()) return false;
  uint32_t libraryCount;
  std::memcpy(&libraryCount, base + at, 4);
  at += 4;
  for (uint32_t i = 0; i < libraryCount; ++i) {
    uint32_t lh[2];
    if (at + sizeof lh > bytes.size()) return false;
    std::memcpy(lh, base + at, sizeof lh);
    at += sizeof lh;
    const uint64_t idLen = lh[0], n = lh[1];
    // Checked before anything is stored, so each library kept has its three arrays wholly inside
    // `bytes`.
    if (at + idLen + (16 + 4 * kLibraryNameWords) * n > bytes.size()) return false;  // lows, highs, names
    Library library{std::string(base + at, idLen), nullptr, nullptr, nullptr, static_cast<uint32_t>(n)};
    at += idLen;
    library.lows = base + at;
    at += 8 * n;
    library.highs = base + at;
    at += 8 * n;
    library.names = base + at;
    at += 4 * kLibraryNameWords * n;
    libraries_.push_back(std::move(library));
  }
  // The tail is an 8-byte base, a 4-byte count and then 8-byte records.
  if (at + 12 > bytes.size()) return false;
  recordBase_ = Load<uint64_t>(base + at, 0);
  recordCount_ = Load<uint32_t>(base + at + 8, 0);
  records_ = base + at + 12;
  return at + 12 + 8 * uint64_t{recordCount_} <= bytes.size();
}

const FrameTable::Library* FrameTable::FindLibrary(std::string_view buildId) const {
  for (const Library& library : libraries_) {
    // An empty build ID matches nothing, not even a library stored with an empty one.
    if (!buildId.empty() && library.buildId == buildId) return &library;
  }
  return nullptr;
}

// False means the table does not know the library. True with nothing appended means it does, but
// no symbol covers the address: for a lone symbol over [0x100, 0x110), address 0x110 gives n = 1
// and fails the test against its high end.
bool FrameTable::LookupLibrary(std::string_view buildId, uint64_t address, std::vector<SourceFrame>* out) const {
  const Library* library = FindLibrary(buildId);
  if (library == nullptr) return false;
  const size_t n = CountAtOrBelow(library->lows, library->count, address);  // symbol n - 1 may cover it
  if (n == 0 || address >= Load<uint64_t>(library->highs, n - 1)) return true;
  SourceFrame& frame = out->emplace_back();
  frame.name = String(Load<uint32_t>(library->names, kLibraryNameWords * (n - 1)));
  frame.systemName = String(Load<uint32_t>(library->names, kLibraryNameWords * (n - 1) + 1));
  return true;
}

// A bad index or bad offsets give an empty string, which keeps damaged tables from causing reads
// outside the string bytes.
std::string_view FrameTable::String(uint32_t index) const {
  if (index >= stringCount_) return {};
  const auto begin = Load<uint32_t>(stringStart_, index), end = Load<uint32_t>(stringStart_, index + 1);
  if (begin > end || end > stringBytes_) return {};
  return {strings_ + begin, end - begin};
}

// A start's chain holds until the next start. With starts 0x100, 0x200 and chain starts 0, 2, 2,
// address 0x180 gives items 0 and 1, while 0x200 gives an empty chain and appends nothing.
void FrameTable::Lookup(uint64_t address, std::vector<SourceFrame>* out) const {
  const size_t n = CountAtOrBelow(starts_, count_, address);  // the frames from start n - 1 on
  if (n == 0) return;
  const auto begin = Load<uint32_t>(chainStart_, n - 1);
  // Clamped to the items present; a begin at or past the end just skips the loop.
  const auto end = std::min(Load<uint32_t>(chainStart_, n), itemCount_);
  if (begin < end) out->reserve(out->size() + (end - begin));  // frames hold three strings: no regrowth
  for (uint32_t k = begin; k < end; ++k) {
    const auto f = Load<uint32_t>(chainItems_, k);
    // Frames appended before the bad index stay in `out`.
    if (f >= frameCount_) return;
    SourceFrame& frame = out->emplace_back();
    const char* words = frames_ + 4 * kFrameWords * f;
    frame.name = String(Load<uint32_t>(words, kFrameName));
    frame.systemName = String(Load<uint32_t>(words, kFrameSystemName));
    frame.file = String(Load<uint32_t>(words, kFrameFile));
    frame.line = Load<uint32_t>(words, kFrameLine);
    frame.startLine = Load<uint32_t>(words, kFrameStartLine);
  }
}

namespace {

struct MainProgram {
  uint64_t bias = 0;
  std::string buildId;
};

// The running executable's load bias and build ID, from its notes in memory.
int VisitMainProgram(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<MainProgram*>(data);
  out->bias = info->dlpi_addr;
  out->buildId = BuildIdOfLoaded(*info);
  return 1;  // the first object is the main program
}

// A short read counts as failure, so callers never use a partly filled buffer.
bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
  return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

// Returns a view into a private read-only mapping, or an empty view on failure. The mapping
// survives closing `fd`, and nothing here unmaps it.
std::string_view MapFrameTableSection(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum) {
    return {};
  }
  // The section count is a 16-bit field, which bounds this allocation whatever the file says.
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) return {};
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  std::string nameBytes;
  // Section names of 16 MiB or more are not read. The buffer then stays empty, every section fails
  // the bounds test below, and the result is empty.
  if (names.sh_size < (1u << 24)) {
    nameBytes.resize(names.sh_size);
    if (!ReadAt(fd, nameBytes.data(), nameBytes.size(), names.sh_offset)) nameBytes.clear();
  }
  for (const Elf64_Shdr& sh : sections) {
    // The string's own terminator stops strcmp even if the last name in the file has none.
    if (sh.sh_name >= nameBytes.size() || std::strcmp(nameBytes.c_str() + sh.sh_name, kFrameTableSection) != 0 ||
        sh.sh_type != SHT_PROGBITS || sh.sh_size == 0) {
      continue;
    }
    // Only what the file holds: a mapped page past its end faults (SIGBUS) when read.
    if (sh.sh_offset > fileSize || sh.sh_size > fileSize - sh.sh_offset) return {};
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets, so the mapping starts at the page boundary below and
    // the view skips the difference. With 4 KiB pages, offset 0x12345 maps from 0x12000 and the
    // view begins 0x345 bytes in.
    const uint64_t from = sh.sh_offset & ~(page - 1);
    void* m = mmap(nullptr, sh.sh_size + (sh.sh_offset - from), PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from));
    if (m == MAP_FAILED) return {};
    return {static_cast<const char*>(m) + (sh.sh_offset - from), sh.sh_size};
  }
  return {};
}

// Null when the executable has no usable table; `*loadBias` is set even then.
const FrameTable* ExecutableFrameTable(uint64_t* loadBias) {
  // Kept for the life of the process, like the symbolizer's session.
  static MainProgram program;
  // The initializer runs once, even with concurrent first callers, and a failure is remembered
  // too: later calls return null without retrying.
  static const FrameTable* table = [] {
    dl_iterate_phdr(VisitMainProgram, &program);
    auto* t = new FrameTable;
    std::string_view bytes;
    const int fd = OpenExecutable();
    if (fd >= 0) {
      bytes = MapFrameTableSection(fd);
      close(fd);
    }
    // The file's table must carry the build ID of the program in memory, since another build's
    // table would give wrong names. If no section was mapped, `bytes` is empty and Parse rejects
    // it by size.
    if (program.buildId.empty() || !t->Parse(bytes) || t->buildId() != program.buildId) {
      delete t;
      return static_cast<const FrameTable*>(nullptr);
    }
    return static_cast<const FrameTable*>(t);
  }();
  *loadBias = program.bias;
  return table;
}

}  // namespace profile
