// A compilation unit's DWARF line table (.debug_line, versions 2 to 5), read for a few addresses.
//
// libdw's dwarf_getsrclines allocates every row and sorts them through pointers, and
// dwarf_getsrcfiles decodes the whole table too: for a program built with link-time optimisation,
// whose few units each hold tens of thousands of rows, that was most of a profile's symbolizing.
// Here the program runs without storing rows, keeping for each wanted address only the row that
// answers it. Answers are the same as libdw's: file names joined with their directory the way
// libdw joins them, and an address maps to the last row at or below it in libdw's order (by
// address, a sequence's end before other rows at its address, then program order) unless that row
// ends a sequence or is the table's last.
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
  // Reads the header of the table at `offset` in sections.line: its files and how to run its
  // program. compDir: the unit's DW_AT_comp_dir, or null. Returns false for anything it does not
  // handle (then ask libdw): malformed data, several operations per instruction, forms not used
  // for file tables.
  bool Decode(const LineSections& sections, uint64_t offset, const char* compDir, int addressSize);

  struct Answer {
    bool found = false;  // false: no row covers the address
    uint64_t file = 0;   // index for File()
    int64_t line = 0;
  };

  // Answers for `addresses` (DWARF addresses, sorted, no repeats), in their order. Runs the line
  // program once, keeping only the row each address needs. False when the program holds what
  // this reader does not handle (malformed data, DW_LNE_define_file): then ask libdw.
  bool Lookup(const std::vector<uint64_t>& addresses, std::vector<Answer>* answers) const;

  // A file by the index DW_AT_decl_file, DW_AT_call_file and Answer::file use; null if there is none.
  const std::string* File(uint64_t index) const { return index < files_.size() ? &files_[index] : nullptr; }

 private:
  std::vector<std::string> files_;
  // A special opcode's line and address steps, looked up rather than divided out each time.
  struct Step {
    int line;
    uint64_t advance;
  };
  std::string_view program_;  // the line program's opcodes
  uint64_t minInstLength_ = 1;
  unsigned opcodeBase_ = 1;
  std::vector<uint8_t> opcodeLengths_;
  Step steps_[256] = {};
};

}  // namespace profile
