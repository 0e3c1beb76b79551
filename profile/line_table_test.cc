/*
 * Uses the running test binary as a large real input and libdw as the reference for the decoder.
 * The first test walks the binary's units, decodes each line program both ways, then compares file
 * names by index and address lookups row by row. The second feeds the decoder empty, truncated and
 * unknown-version input, which it must refuse.
 */
#include "profile/line_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace profile {
namespace {

// Every unit of this test binary (optimised, inlined, several units, one without debug
// information) decoded here and by libdw: the same files and, around every row, the same lines.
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
  // Nonzero means the end or an error, and both stop the walk. The unit's own entry starts right
  // after its header, at offset + headerSize.
  while (dwarf_nextcu(dbg, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    Dwarf_Attribute attr;
    Dwarf_Word lineOffset = 0;
    uint8_t addressSize = 0;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    // A unit without DW_AT_stmt_list fails the second condition and is skipped.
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
      // Goes two indexes past the end: with 3 files, 3 and 4 must give null.
      for (size_t i = 0; i < fileCount + 2; ++i) {
        const char* expected = i < fileCount ? dwarf_filesrc(files, i, nullptr, nullptr) : nullptr;
        const std::string* got = table.File(i);
        ASSERT_EQ(got != nullptr, expected != nullptr) << i;
        if (got != nullptr) {
          EXPECT_EQ(*got, expected) << i;
        }
      }

      for (size_t i = 0; i < count; ++i) {
        Dwarf_Addr at = 0;
        dwarf_lineaddr(dwarf_onesrcline(lines, i), &at);
        // For a row at 0x1000 these are 0xfff, 0x1000 and 0x1001: the address before it may belong
        // to another row or to none, and Find must agree either way.
        for (Dwarf_Addr pc : {at - 1, at, at + 1}) {
          Dwarf_Line* line = dwarf_getsrc_die(&unit, pc);
          const std::string* file = nullptr;
          int64_t lineNo = 0;
          ASSERT_EQ(table.Find(pc, &file, &lineNo), line != nullptr) << std::hex << pc;
          if (line == nullptr) continue;
          int expectedLine = 0;
          dwarf_lineno(line, &expectedLine);
          EXPECT_EQ(lineNo, expectedLine) << std::hex << pc;
          const char* expectedFile = dwarf_linesrc(line, nullptr, nullptr);
          ASSERT_EQ(file != nullptr, expectedFile != nullptr) << std::hex << pc;
          if (file != nullptr) {
            EXPECT_EQ(*file, expectedFile) << std::hex << pc;
          }
          ++rowsChecked;
        }
      }
    }
    // Outside the if, so that skipped units advance the walk too.
    offset = next;
  }
  // Without these minimums a walk that compared nothing would pass. Up to three addresses count
  // per row, so passing 100 takes at least 34 rows.
  EXPECT_GE(units, 1);
  EXPECT_GT(rowsChecked, 100u);
  dwarf_end(dbg);
  close(fd);
}

TEST(LineTable, RefusesWhatItCannotRead) {
  LineTable table;
  EXPECT_FALSE(table.Decode({}, 0, nullptr, 8));
  const char truncated[] = "\x40\x00\x00\x00\x05\x00";  // claims 64 bytes, holds 2
  EXPECT_FALSE(table.Decode({std::string_view(truncated, sizeof truncated - 1), {}, {}}, 0, nullptr, 8));
  // The length, 2, matches the bytes that follow, unlike the case above; the version is 9.
  const char version9[] = "\x02\x00\x00\x00\x09\x00";
  EXPECT_FALSE(table.Decode({std::string_view(version9, sizeof version9 - 1), {}, {}}, 0, nullptr, 8));
}

}  // namespace
}  // namespace profile
