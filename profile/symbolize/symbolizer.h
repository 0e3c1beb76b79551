// Symbolizer: code addresses of this process -> functions, source files, lines and inlined
// frames, plus the file-backed mappings the addresses fall in, with their GNU build IDs. Each
// address goes to the first source that can name it: the executable's frame table, the table's
// copy of a library's symbols, a library's own symbol table, and only then libdwfl (DWARF, else
// its symbol table), which is opened only for code nothing else names.
//
// Addresses are looked up exactly as given: callers pass return address - 1 for caller frames.
// Must not call up into the profile writer. Nothing here is signal-safe: it allocates, takes a
// lock and reads files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profile/symbolize/mapped_object.h"
#include "profile/symbolize/source_frame.h"

namespace profile {

struct SymbolizedAddress {
  std::vector<SourceFrame> frames;  // innermost inlined function first, the real function last
  int object = -1;                  // index into Symbols::objects; -1: in no mapping
};

struct Symbols {
  std::vector<MappedObject> objects;         // only those some address falls in; main program first
  std::vector<SymbolizedAddress> addresses;  // one per input address, same order
};

// Symbolizes addresses of this process. The debug-information session is opened on first use and
// kept for the life of the process, which may write several profiles; calls from different
// threads are serialised.
Symbols Symbolize(const std::vector<uintptr_t>& addresses);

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
