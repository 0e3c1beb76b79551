#include "profile/symbolize/line_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace profile {
namespace {

// Every unit of this test binary (optimised, inlined, several units, one without debug
// information) read here and by libdw: the same files and, around every row, the same lines.
TEST(LineTable, AnswersAsLibdwDoesForThisBinary) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Dwarf* dbg = dwarf_begin(fd, DWARF_C_READ);
  ASSERT_NE(dbg, nullptr);
  const LineSections sections = ReadLineSections(dwarf_getelf(dbg));
  ASSERT_FALSE(sections.line.empty());

  int units = 0;
  size_t rowsChecked = 0;
  Dwarf_Off offset = 0, next = 0;
  size_t headerSize = 0;
  while (dwarf_nextcu(dbg, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    Dwarf_Attribute attr;
    Dwarf_Word lineOffset = 0;
    uint8_t addressSize = 0;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_offdie(dbg, offset + headerSize, &unit) != nullptr &&
        dwarf_formudata(dwarf_attr(&unit, DW_AT_stmt_list, &attr), &lineOffset) == 0 &&
        dwarf_getsrclines(&unit, &lines, &count) == 0) {
      ++units;
      Dwarf_Die cu;
      ASSERT_NE(dwarf_diecu(&unit, &cu, &addressSize, nullptr), nullptr);
      LineTable table;
      const char* compDir = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attr));
      ASSERT_TRUE(table.Decode(sections, lineOffset, compDir, addressSize)) << "unit at " << offset;

      Dwarf_Files* files = nullptr;
      size_t fileCount = 0;
      ASSERT_EQ(dwarf_getsrcfiles(&unit, &files, &fileCount), 0);
      for (size_t i = 0; i < fileCount + 2; ++i) {
        const char* expected = i < fileCount ? dwarf_filesrc(files, i, nullptr, nullptr) : nullptr;
        const std::string* got = table.File(i);
        ASSERT_EQ(got != nullptr, expected != nullptr) << i;
        if (got != nullptr) {
          EXPECT_EQ(*got, expected) << i;
        }
      }

      // Around every row, asked all at once, then a sparse subset and one by one: a lookup keeps
      // only the rows its addresses need, and must not answer differently for fewer of them.
      std::vector<uint64_t> probes;
      for (size_t i = 0; i < count; ++i) {
        Dwarf_Addr at = 0;
        dwarf_lineaddr(dwarf_onesrcline(lines, i), &at);
        probes.insert(probes.end(), {at - 1, at, at + 1});
      }
      std::sort(probes.begin(), probes.end());
      probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
      std::vector<LineTable::Answer> all;
      ASSERT_TRUE(table.Lookup(probes, &all));
      ASSERT_EQ(all.size(), probes.size());
      for (size_t i = 0; i < probes.size(); ++i) {
        const Dwarf_Addr pc = probes[i];
        Dwarf_Line* line = dwarf_getsrc_die(&unit, pc);
        ASSERT_EQ(all[i].found, line != nullptr) << std::hex << pc;
        if (line == nullptr) continue;
        int expectedLine = 0;
        dwarf_lineno(line, &expectedLine);
        EXPECT_EQ(all[i].line, expectedLine) << std::hex << pc;
        const char* expectedFile = dwarf_linesrc(line, nullptr, nullptr);
        const std::string* file = table.File(all[i].file);
        ASSERT_EQ(file != nullptr, expectedFile != nullptr) << std::hex << pc;
        if (file != nullptr) {
          EXPECT_EQ(*file, expectedFile) << std::hex << pc;
        }
        ++rowsChecked;
      }
      std::vector<uint64_t> sparse;
      std::vector<LineTable::Answer> some;
      for (size_t i = 0; i < probes.size(); i += 37) sparse.push_back(probes[i]);
      ASSERT_TRUE(table.Lookup(sparse, &some));
      for (size_t j = 0; j < sparse.size(); ++j) {
        const LineTable::Answer& expected = all[j * 37];
        EXPECT_EQ(some[j].found, expected.found) << std::hex << sparse[j];
        EXPECT_EQ(some[j].line, expected.line) << std::hex << sparse[j];
        EXPECT_EQ(some[j].file, expected.file) << std::hex << sparse[j];
      }
      for (size_t i : {size_t{0}, probes.size() / 2, probes.size() - 1}) {
        if (i >= probes.size()) continue;
        ASSERT_TRUE(table.Lookup({probes[i]}, &some));
        EXPECT_EQ(some[0].found, all[i].found) << std::hex << probes[i];
        EXPECT_EQ(some[0].line, all[i].line) << std::hex << probes[i];
      }
      EXPECT_TRUE(table.Lookup({}, &some));
      EXPECT_TRUE(some.empty());
    }
    offset = next;
  }
  EXPECT_GE(units, 1);
  EXPECT_GT(rowsChecked, 100u);
  dwarf_end(dbg);
  close(fd);
}

// A version 2 unit with one file, "a.c", and `program`.
std::string UnitWith(const std::vector<uint8_t>& program) {
  const uint8_t header[] = {2, 0,  // version
                            0, 0, 0, 0,  // header length, set below
                            1, 1, static_cast<uint8_t>(-5), 14, 13,  // min length, is_stmt, base, range, opcode base
                            0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1,  // standard opcode lengths
                            0,  // no directories
                            'a', '.', 'c', 0, 0, 0, 0, 0};  // one file
  std::string unit(4, '\0');
  unit.append(reinterpret_cast<const char*>(header), sizeof header);
  unit.append(program.begin(), program.end());
  unit[0] = static_cast<char>(unit.size() - 4);
  unit[1] = static_cast<char>((unit.size() - 4) >> 8);
  unit[6] = static_cast<char>(sizeof header - 6);
  return unit;
}

// Lines for `addresses` (0: not found), asked twice of one table.
std::vector<int64_t> LinesAt(const std::string& unit, const std::vector<uint64_t>& addresses) {
  std::vector<int64_t> lines;
  LineTable table;
  if (!table.Decode({unit, {}, {}}, 0, "/src", 8)) return lines;
  std::vector<LineTable::Answer> answers;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(table.Lookup(addresses, &answers));
    for (const LineTable::Answer& a : answers) lines.push_back(a.found ? a.line : 0);
  }
  return lines;
}

// GCC ends a sequence with a row at its end address: that row, not the end, answers there and
// in the gap after it; a sequence's end answers nothing.
TEST(LineTable, RowAtASequenceEndAndGaps) {
  const std::string unit = UnitWith({
      0, 9, DW_LNE_set_address, 0x00, 0x10, 0, 0, 0, 0, 0, 0, DW_LNS_copy,  // 0x1000 line 1
      DW_LNS_advance_pc, 0x10, DW_LNS_advance_line, 4, DW_LNS_copy,  // 0x1010 line 5
      0, 1, DW_LNE_end_sequence,  // ends at 0x1010
      0, 9, DW_LNE_set_address, 0x00, 0x20, 0, 0, 0, 0, 0, 0, DW_LNS_copy,  // 0x2000 line 1
      DW_LNS_advance_pc, 4, 0, 1, DW_LNE_end_sequence});  // ends at 0x2004
  LineTable table;
  ASSERT_TRUE(table.Decode({unit, {}, {}}, 0, "/src", 8));
  ASSERT_NE(table.File(1), nullptr);
  EXPECT_EQ(*table.File(1), "/src/a.c");

  const std::vector<int64_t> once = {0, 1, 1, 5, 5, 1, 0, 0};
  std::vector<int64_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(LinesAt(unit, {0xfff, 0x1000, 0x100f, 0x1010, 0x1500, 0x2003, 0x2004, 0x3000}), twice);
  EXPECT_EQ(LinesAt(unit, {0x1500}), (std::vector<int64_t>{5, 5}));
}

// A later sequence lower in memory: the earlier one still answers above it, and its last row is
// the greatest of all.
TEST(LineTable, LaterSequenceBelowAnEarlierOne) {
  std::vector<uint8_t> program = {0, 9, DW_LNE_set_address, 0x00, 0x20, 0, 0, 0, 0, 0, 0,
                                  DW_LNS_advance_line, 6, DW_LNS_copy};  // 0x2000 line 7
  program.insert(program.end(), 3, 18);  // the same row again: no line or address step
  program.insert(program.end(), {DW_LNS_advance_pc, 0x10, DW_LNS_copy, 0, 1, DW_LNE_end_sequence,  // 0x2010
                                 0, 9, DW_LNE_set_address, 0x00, 0x10, 0, 0, 0, 0, 0, 0, DW_LNS_copy,  // 0x1000 line 1
                                 DW_LNS_advance_pc, 4, 0, 1, DW_LNE_end_sequence});  // ends at 0x1004
  const std::string unit = UnitWith(program);
  EXPECT_EQ(LinesAt(unit, {0x1002, 0x2005}), (std::vector<int64_t>{1, 7, 1, 7}));
  EXPECT_EQ(LinesAt(unit, {0x2005}), (std::vector<int64_t>{7, 7}));
  // The row at 0x2010 is the greatest of all: libdw takes it for an end.
  EXPECT_EQ(LinesAt(unit, {0x1004, 0x2000, 0x2010}), (std::vector<int64_t>{0, 7, 0, 0, 7, 0}));
}

TEST(LineTable, RefusesWhatItCannotRead) {
  LineTable table;
  EXPECT_FALSE(table.Decode({}, 0, nullptr, 8));
  const char truncated[] = "\x40\x00\x00\x00\x05\x00";  // claims 64 bytes, holds 2
  EXPECT_FALSE(table.Decode({std::string_view(truncated, sizeof truncated - 1), {}, {}}, 0, nullptr, 8));
  const char version9[] = "\x02\x00\x00\x00\x09\x00";
  EXPECT_FALSE(table.Decode({std::string_view(version9, sizeof version9 - 1), {}, {}}, 0, nullptr, 8));
}

}  // namespace
}  // namespace profile
