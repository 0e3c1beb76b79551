// A compilation unit's DWARF line table (.debug_line, versions 2 to 5), decoded in one pass.
//
// libdw's dwarf_getsrclines allocates every row and sorts them through pointers, and
// dwarf_getsrcfiles decodes the whole table too: for a program built with link-time optimisation,
// whose few units each hold tens of thousands of rows, that was most of a profile's symbolizing.
// Answers are the same as libdw's: file names joined with their directory the way libdw joins them,
// and an address maps to the last row at or below it unless that row ends a sequence.
#pragma once

#include <gelf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

struct LineSections {
  std::string_view line;     // .debug_line
  std::string_view lineStr;  // .debug_line_str; may be empty
  std::string_view str;      // .debug_str; may be empty
};

// The section called `wanted`, or null.
Elf_Scn* FindSection(Elf* elf, std::string_view wanted, GElf_Shdr* shdr);

// The sections a line table is read from; line is empty when they cannot be used here
// (compressed).
LineSections ReadLineSections(Elf* elf);

class LineTable {
 public:
  // Decodes the table at `offset` in sections.line. compDir: the unit's DW_AT_comp_dir, or null.
  // Returns false for anything it does not handle (then ask libdw): malformed data, several
  // operations per instruction, DW_LNE_define_file, forms not used for file tables.
  bool Decode(const LineSections& sections, uint64_t offset, const char* compDir, int addressSize);

  // File and line of the code at `address` (a DWARF address); false if no row covers it.
  bool Find(uint64_t address, const std::string** file, int64_t* line) const;

  // A file by the index DW_AT_decl_file and DW_AT_call_file use; null if there is none.
  const std::string* File(uint64_t index) const { return index < files_.size() ? &files_[index] : nullptr; }

 private:
  struct Row {
    uint64_t address;
    uint32_t file : 31;
    uint32_t endSequence : 1;
    int32_t line;  // libdw keeps an int too
  };
  // Rows of [first, last) in rows_.
  struct Block {
    size_t first;
    size_t last;
  };
  std::vector<std::string> files_;
  // In program order, sequence by sequence. In libdw's order (by address, a sequence's end before
  // other rows at its address, then program order) the rows are blocks_ one after the other.
  std::vector<Row> rows_;
  std::vector<Block> blocks_;
};

}  // namespace profile
