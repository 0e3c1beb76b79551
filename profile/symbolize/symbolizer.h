// Symbolizer: code addresses of this process -> functions, source files, lines and inlined
// frames (from DWARF through elfutils' libdwfl, or the symbol table where there is no DWARF),
// plus the file-backed mappings the addresses fall in, with their GNU build IDs.
//
// Addresses are looked up exactly as given: callers pass return address - 1 for caller frames.
// Not for signal handlers: allocates, takes a lock and reads files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profile/symbolize/source_frame.h"

namespace profile {

// One region of /proc/self/maps.
struct MappedObject {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t fileOffset = 0;
  std::string path;     // empty for anonymous memory
  std::string buildId;  // lowercase hex; empty: unknown
};

struct SymbolizedAddress {
  std::vector<SourceFrame> frames;  // innermost inlined function first, the real function last
  int object = -1;                  // index into Symbols::objects; -1: in no mapping
};

struct Symbols {
  std::vector<MappedObject> objects;         // only those some address falls in; main program first
  std::vector<SymbolizedAddress> addresses;  // one per input address, same order
};

// Symbolizes addresses of this process. The debug-information session is opened on first use and
// kept for the life of the process; calls from different threads are serialised.
Symbols Symbolize(const std::vector<uintptr_t>& addresses);

// Build time: the frames of every code address of an ELF file, as Symbolize would give them once
// the file is loaded; frame_table.h stores them in the file. starts[i] is a file address where the
// frames may change and frames[i] holds from there up to starts[i + 1]. Starts are taken wherever
// a line row, unit, function, inlined call, scope or function symbol begins or ends, so between
// two starts every lookup Symbolize makes has the same answer. Only the executable segments are
// covered: from the end of each on there are no frames.
struct FileFrames {
  std::string buildId;  // lowercase hex
  std::vector<uint64_t> starts;
  std::vector<std::vector<SourceFrame>> frames;
};
bool SymbolizeFile(const std::string& path, FileFrames* out, std::string* error);

// Build time: a shared library's function symbols as Symbolize names the library's code from its
// symbol table (the symbol starting last at or before an address, if it covers the address; of
// aliases the one Symbolize prefers), for the frame table to carry. Every stack passes through
// the C library's start code: with its names at hand a profile reads none of its ten thousand
// symbols. File addresses.
struct LibrarySymbolIndex {
  std::string buildId;                 // lowercase hex
  std::vector<uint64_t> lows;          // ascending
  std::vector<uint64_t> highs;         // an address in [lows[i], highs[i]) is named by entry i
  std::vector<std::string> systemNames;
};
// False if the file cannot be indexed so: no symbol table Symbolize would name it from, no build
// ID, or function symbols outside its loaded sections.
bool IndexLibrarySymbols(const std::string& path, LibrarySymbolIndex* out);

// Function names as pprof shows C++ by default, e.g. "ns::Class::Method" from "int
// ns::Class<int>::Method<long>(long) const [clone .cold]": no parameter lists (also not of
// enclosing functions), template arguments, return type or clone suffix.
std::string FunctionNameFromDemangled(std::string_view demangled);

// The same for a name put together from debug information, which has no parameter list
// ("ns::Class<int>::operator()").
std::string FunctionNameFromQualifiedName(std::string_view qualified);

// Demangles an Itanium C++ name and applies FunctionNameFromDemangled; other names come back as
// they are.
std::string FunctionNameFromLinkageName(const char* linkageName);

}  // namespace profile
