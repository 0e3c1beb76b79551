// The format's two sides together: what the writer encodes, the reader finds, and damaged bytes
// never lead the reader outside them.
#include "profile/symbolize/frame_table.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "profile/symbolize/frame_table_format.h"
#include "profile/symbolize/frame_table_writer.h"
#include "testing/temp_files.h"

namespace profile {

void PrintTo(const SourceFrame& f, std::ostream* os) {
  *os << f.name << "|" << f.systemName << "|" << f.file << ":" << f.line << "|" << f.startLine;
}

namespace {

using Frames = std::vector<SourceFrame>;

TEST(FrameTable, RejectsDamagedBytesAndNeverReadsOutsideThem) {
  FileFrames file;
  file.buildId = "00ff";
  file.starts = {0x1000, 0x1010, 0x1020};
  file.frames = {{{"inner", "_Z5innerv", "a.cc", 7, 3}, {"outer", "", "b.cc", 9, 1}}, {}, {{"f", "", "", 0, 0}}};
  file.frameRecords = {{0x1004, 0x100c}, {0x1010, 0x1fff}};
  LibrarySymbolIndex library{"abcd", {0x100, 0x200}, {0x180, 0x201}, {"ns::func", "write"}, {"_ZN2ns4funcEi", "write"}};
  const std::string good = EncodeFrameTable(file, {library});
  FrameTable table;
  ASSERT_TRUE(table.Parse(good));
  EXPECT_EQ(table.buildId(), "00ff");
  // The library's symbols: each covers [low, high); another build ID is not this library.
  const SourceFrame func{"ns::func", "_ZN2ns4funcEi", "", 0, 0}, write{"write", "write", "", 0, 0};
  const struct {
    uint64_t address;
    Frames frames;
  } kLibraryCases[] = {{0xff, {}}, {0x100, {func}}, {0x17f, {func}}, {0x180, {}}, {0x200, {write}}, {0x201, {}}};
  for (const auto& c : kLibraryCases) {
    Frames named;
    EXPECT_TRUE(table.LookupLibrary("abcd", c.address, &named));
    EXPECT_EQ(named, c.frames) << std::hex << c.address;
  }
  // Frame records as offsets from the first one's start.
  ASSERT_EQ(table.frameRecordCount(), 2u);
  EXPECT_EQ(table.frameRecordBase(), 0x1004u);
  uint32_t words[4];
  std::memcpy(words, table.frameRecords(), sizeof words);
  EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{0, 8, 0xc, 0xffb}));
  Frames none;
  EXPECT_FALSE(table.LookupLibrary("abce", 0x100, &none));
  EXPECT_FALSE(table.HasLibrary(""));
  EXPECT_TRUE(none.empty());
  Frames frames;
  table.Lookup(0x100f, &frames);
  EXPECT_EQ(frames, file.frames[0]);
  frames.clear();
  table.Lookup(0x0fff, &frames);
  table.Lookup(0x1018, &frames);
  EXPECT_TRUE(frames.empty());
  table.Lookup(0x99999, &frames);
  EXPECT_EQ(frames, file.frames[2]);

  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, good.size() - 1}) {
    EXPECT_FALSE(FrameTable().Parse(std::string_view(good).substr(0, cut))) << cut;
  }
  std::string badMagic = good;
  badMagic[0] = 'X';
  EXPECT_FALSE(FrameTable().Parse(badMagic));
  // Every byte after the header overwritten in turn: lookups stay inside the bytes (checked
  // by AddressSanitizer in that build) and return at most the three frame uses there are.
  for (size_t at = 32; at < good.size(); ++at) {
    std::string damaged = good;
    damaged[at] = '\xff';
    FrameTable t;
    if (!t.Parse(damaged)) continue;
    EXPECT_LE(t.frameRecords() + 8 * uint64_t{t.frameRecordCount()}, damaged.data() + damaged.size());
    for (uint64_t a : {0x1000, 0x1010, 0x1020}) {
      frames.clear();
      t.Lookup(a, &frames);
      EXPECT_LE(frames.size(), 3u);
    }
    for (uint64_t a : {0x100, 0x17f, 0x200}) {
      frames.clear();
      t.LookupLibrary("abcd", a, &frames);
      EXPECT_LE(frames.size(), 1u);
    }
  }
}

// A small ELF file: header, section names, the table section's bytes, section headers (none,
// names, table).
struct ElfFile {
  Elf64_Ehdr header{};
  Elf64_Shdr sections[3]{};
  std::string names = std::string("\0.shstrtab\0", 11) + kFrameTableSection + '\0';
  std::string table = "table bytes";
  size_t cutTo = ~size_t{0};  // the file's size, if shorter
  bool tableLast = false;     // the section headers before the table's bytes

  ElfFile() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    sections[1] = {1, SHT_STRTAB, 0, 0, sizeof header, names.size(), 0, 0, 1, 0};
    sections[2] = {11, SHT_PROGBITS, 0, 0, sizeof header + names.size(), table.size(), 0, 0, 1, 0};
    header.e_shoff = sizeof header + names.size() + table.size();
  }
  std::string Bytes() const {
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    out += names;
    const std::string headers(reinterpret_cast<const char*>(sections), sizeof sections);
    out += tableLast ? headers + table : table + headers;
    return out.substr(0, cutTo);
  }
};

// The section is mapped only where the file holds all of it: reading a mapped page past the end of
// the file would end the process with SIGBUS.
TEST(FrameTable, SectionMappedOnlyWithinTheFile) {
  struct Case {
    const char* damage;
    std::function<void(ElfFile*)> apply;
    bool found;
  };
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const Case cases[] = {
      {"none", [](ElfFile*) {}, true},
      {"section ending where the file ends",
       [](ElfFile* f) {
         f->header.e_shoff = sizeof f->header + f->names.size();
         f->sections[2].sh_offset = f->header.e_shoff + sizeof f->sections;
         f->tableLast = true;
       },
       true},
      {"section offset past the end", [&](ElfFile* f) { f->sections[2].sh_offset = 4 * page; }, false},
      {"section size past the end", [&](ElfFile* f) { f->sections[2].sh_size = 4 * page; }, false},
      {"section size all ones", [](ElfFile* f) { f->sections[2].sh_size = ~uint64_t{0}; }, false},
      {"section offset all ones", [](ElfFile* f) { f->sections[2].sh_offset = ~uint64_t{0}; }, false},
      {"section headers past the end", [&](ElfFile* f) { f->header.e_shoff = 4 * page; }, false},
      {"section headers cut short", [](ElfFile* f) { f->cutTo = f->header.e_shoff + 2 * sizeof(Elf64_Shdr); }, false},
      {"names past the end", [&](ElfFile* f) { f->sections[1].sh_offset = 4 * page; }, false},
      {"name index past the names", [](ElfFile* f) { f->sections[2].sh_name = 1000; }, false},
      {"names index past the headers", [](ElfFile* f) { f->header.e_shstrndx = 3; }, false},
      {"section of another type", [](ElfFile* f) { f->sections[2].sh_type = SHT_NOBITS; }, false},
      {"32-bit class", [](ElfFile* f) { f->header.e_ident[EI_CLASS] = ELFCLASS32; }, false},
      {"not ELF", [](ElfFile* f) { f->header.e_ident[0] = 'X'; }, false},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    ElfFile file;
    c.apply(&file);
    const std::string path = dir.File("exe");
    WriteFile(path, file.Bytes());
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string_view bytes = MapFrameTableSection(fd);
    close(fd);
    EXPECT_EQ(std::string(bytes), c.found ? file.table : "");  // reads every byte mapped
  }
}

}  // namespace
}  // namespace profile
