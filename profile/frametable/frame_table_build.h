// Build time: what goes into an executable's frame table (written by
// profile/symbolize/frame_table_writer.h), made from the file's DWARF and symbol table and the C
// library's symbol table, with the run-time symbolizer's own per-module lookup (ModuleFrames), so
// that a table gives exactly the answers Symbolize would; and where the file's call frame
// information, read with libdw, says its frames keep a frame record. frame_table_gen runs it
// after linking.
// Must not be linked into a profiled program: it reads whole files' DWARF. Nothing here is
// signal-safe.
#pragma once

#include <elfutils/libdw.h>

#include <string>
#include <vector>

#include "profile/symbolize/frame_table_writer.h"

namespace profile {

// The frames of every code address of an ELF file, as Symbolize would give them once the file is
// loaded. Starts are taken wherever a line row, unit, function, inlined call, scope or function
// symbol begins or ends, so between two starts every lookup Symbolize makes has the same answer.
// Only the executable segments are covered: from the end of each on there are no frames.
// frameRecords are FindFrameRecords of the file's .eh_frame. Returns "" or "PATH: reason".
std::string SymbolizeFile(const std::string& path, FileFrames* out);

// The addresses in `code` (of the ELF file `elf`, x86-64 or aarch64) where, by `cfi`, the
// function's frame is a standard frame record: the frame pointer (%rbp, x29) points at the
// caller's frame pointer, saved, and the return address above it (x86-64: CFA = %rbp + 16;
// aarch64: the x29/x30 pair once x29 is set to it, frame_records_aarch64.cc). Ascending, disjoint
// and merged. Signal frames and anything else are left out, and all of a file whose call frame
// information libdw cannot read (null `cfi`) or whose machine is another. There a frame-pointer
// walk finds the caller exactly as libgcc's unwinder would.
std::vector<AddressRange> FindFrameRecords(Elf* elf, Dwarf_CFI* cfi, const std::vector<AddressRange>& code);

// A shared library's SymbolIndex (see elf_symbols.h), from which Symbolize would name the library's
// code, with the names Symbolize would give, for the frame table to carry. Every stack passes
// through the C library's start code: with its names at hand a profile reads none of its ten
// thousand symbols. File addresses. False if the file cannot be indexed so: no symbol table
// Symbolize would name it from, no build ID, or function symbols outside its loaded sections.
bool IndexLibrarySymbols(const std::string& path, LibrarySymbolIndex* out);

}  // namespace profile
