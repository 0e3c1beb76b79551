// Build time: the frame table of an executable (see profile/symbolize/frame_table.h, its reader)
// made from the file's DWARF and symbol table and the C library's symbol table, with the run-time
// symbolizer's own DWARF reader and symbol-table naming, so that a table gives exactly the answers
// Symbolize would; and where the file's call frame information, read with libdw, says its frames
// keep a frame record. frame_table_gen runs it after linking.
// Must not be linked into a profiled program: it reads whole files' DWARF. Nothing here is
// signal-safe.
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "profile/symbolize/source_frame.h"

namespace profile {

// The frames of every code address of an ELF file, as Symbolize would give them once the file is
// loaded. starts[i] is a file address where the frames may change and frames[i] holds from there
// up to starts[i + 1]. Starts are taken wherever a line row, unit, function, inlined call, scope
// or function symbol begins or ends, so between two starts every lookup Symbolize makes has the
// same answer. Only the executable segments are covered: from the end of each on there are no
// frames. frameRecords travel in the same table.
using AddressRange = std::pair<uint64_t, uint64_t>;  // [first, second)
struct FileFrames {
  std::string buildId;  // lowercase hex
  std::vector<uint64_t> starts;
  std::vector<std::vector<SourceFrame>> frames;
  std::vector<AddressRange> frameRecords;  // FindFrameRecords of the file's .eh_frame
};
bool SymbolizeFile(const std::string& path, FileFrames* out, std::string* error);

// The addresses in `code` (an x86-64 file's) where, by `cfi`, the function's frame is a standard
// frame record (CFA = %rbp + 16, the caller's %rbp at CFA - 16, the return address at CFA - 8):
// ascending, disjoint and merged. Signal frames and anything else are left out, and all of a file
// whose call frame information libdw cannot read (null `cfi`). There a frame-pointer walk finds
// the caller exactly as libgcc's unwinder would.
std::vector<AddressRange> FindFrameRecords(Dwarf_CFI* cfi, const std::vector<AddressRange>& code);

// A shared library's SymbolIndex (see elf_symbols.h), from which Symbolize would name the library's
// code, for the frame table to carry. Every stack passes through the C library's start code: with
// its names at hand a profile reads none of its ten thousand symbols. File addresses.
struct LibrarySymbolIndex {
  std::string buildId;                 // lowercase hex
  std::vector<uint64_t> lows;          // ascending
  std::vector<uint64_t> highs;         // an address in [lows[i], highs[i]) is named by entry i
  std::vector<std::string> systemNames;
};
// False if the file cannot be indexed so: no symbol table Symbolize would name it from, no build
// ID, or function symbols outside its loaded sections.
bool IndexLibrarySymbols(const std::string& path, LibrarySymbolIndex* out);

// The section's bytes for `frames`, and the symbols of `libraries` the executable loads.
std::string EncodeFrameTable(const FileFrames& frames, const std::vector<LibrarySymbolIndex>& libraries = {});

}  // namespace profile
