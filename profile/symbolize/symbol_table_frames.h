// Naming code from symbol tables: the function symbol that covers an address, of aliases the one
// people know. Used by Symbolize (libraries without DWARF of their own, code without DWARF) and by
// the build step that makes the frame table, which must give the same answers.
// Must not read DWARF. Nothing here is signal-safe: it allocates.
#pragma once

#include <elfutils/libdwfl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/source_frame.h"
#include "profile/symbolize/symbolizer.h"

namespace profile {

// One address to be named from its module's symbol table.
struct SymbolQuery {
  uint64_t address;
  std::vector<SourceFrame>* frames;
};

// A function symbol. Of aliases at one address the one people know wins: global before weak
// before local, the default version of a name first, then the shortest (not "__GI_...").
struct SymbolCandidate {
  uint64_t low = 0;
  uint64_t size = 0;
  int rank = 6;  // binding (0 global, 2 weak, 4 local) + 1 for a non-default version; 6: none
  size_t length = 0;
  const char* name = nullptr;

  bool Beats(const SymbolCandidate& other) const {
    if (low != other.low) return low > other.low;
    return rank != other.rank ? rank < other.rank : length < other.length;
  }
};

inline SymbolCandidate CandidateFor(const char* name, uint64_t addr, uint64_t size, int bind) {
  const char* version = std::strchr(name, '@');
  int rank = (bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 2 : 4) + (version != nullptr && version[1] != '@' ? 1 : 0);
  return SymbolCandidate{addr, size, rank, std::strlen(name), name};
}

// SymbolTable::ForEachWantedFunctionSymbol over the table libdwfl reads for `mod`. A single
// 64-bit table is read in place: dwfl_module_getsym_info takes libelf's locks three times a
// symbol, which for a system library's ten thousand symbols cost more than the rest of its lookups.
template <typename W, typename F>
void ForEachWantedFunctionSymbol(Dwfl_Module* mod, W want, F f) {
  const int n = dwfl_module_getsymtab(mod);
  GElf_Sym sym;
  GElf_Addr addr = 0;
  GElf_Word section = SHN_UNDEF;
  Elf* elf = nullptr;
  Dwarf_Addr bias = 0;
  if (n > 1 && dwfl_module_getsym_info(mod, 1, &sym, &addr, &section, &elf, &bias) != nullptr) {
    Elf_Scn* scn = FindSection(elf, SHT_SYMTAB);  // libdwfl's preference
    if (scn == nullptr) scn = FindSection(elf, SHT_DYNSYM);
    SymbolTable table;
    if (scn != nullptr && table.Read(elf, scn) && table.size() == size_t(n)) {
      table.ForEachWantedFunctionSymbol(bias, want, f);
      return;
    }
  }
  for (int i = 1; i < n; ++i) {  // several tables (minidebuginfo) or an unusual one
    const char* name = dwfl_module_getsym_info(mod, i, &sym, &addr, &section, nullptr, nullptr);
    const int type = GELF_ST_TYPE(sym.st_info);
    if (name == nullptr || *name == '\0' || (type != STT_FUNC && type != STT_GNU_IFUNC) || section == SHN_UNDEF) continue;
    if (want(addr)) f(name, addr, sym.st_size, GELF_ST_BIND(sym.st_info));
  }
}

template <typename F>
void ForEachFunctionSymbol(Dwfl_Module* mod, F f) {
  ForEachWantedFunctionSymbol(mod, [](uint64_t) { return true; }, f);
}

// Names `queries` (all in `mod`) in one pass over its symbol table: the function symbol starting
// last at or before the address, if it covers the address (to the next symbol when it has no
// size). One pass without sorting: a system library's table has thousands of symbols and a
// profile looks up a handful of addresses in it.
template <typename ForEachWantedSymbol>
void SymbolTableFrames(ForEachWantedSymbol forEachSymbol, std::vector<SymbolQuery> queries) {
  if (queries.empty()) return;
  std::sort(queries.begin(), queries.end(),
            [](const SymbolQuery& a, const SymbolQuery& b) { return a.address < b.address; });
  const size_t q = queries.size();
  // best[i]: the best symbol starting in (queries[i-1], queries[i]]; next[i]: the lowest start in
  // (queries[i], queries[i+1]]. Prefix and suffix passes then extend them to every query.
  std::vector<SymbolCandidate> best(q);
  std::vector<uint64_t> next(q, UINT64_MAX);
  size_t k = 0;  // the gap of the address `want` saw last, which is the one f is called for
  const uint64_t lowest = queries.front().address, highest = queries.back().address;
  auto want = [&](uint64_t addr) {
    // A profile's few addresses in a library lie close together: most symbols fall outside them.
    if (addr <= lowest) {
      k = 0;
    } else if (addr > highest) {
      k = q;
    } else {
      k = static_cast<size_t>(std::lower_bound(queries.begin(), queries.end(), addr,
                                               [](const SymbolQuery& a, uint64_t v) { return a.address < v; }) -
                              queries.begin());
    }
    return (k > 0 && addr < next[k - 1]) || (k < q && (best[k].name == nullptr || addr >= best[k].low));
  };
  forEachSymbol(want, [&](const char* name, uint64_t addr, uint64_t size, int bind) {
    if (k > 0) next[k - 1] = std::min(next[k - 1], addr);
    if (k == q || (best[k].name != nullptr && addr < best[k].low)) return;
    SymbolCandidate c = CandidateFor(name, addr, size, bind);
    if (c.Beats(best[k])) best[k] = c;
  });
  for (size_t k = 1; k < q; ++k) {
    if (best[k - 1].Beats(best[k])) best[k] = best[k - 1];
  }
  for (size_t k = q - 1; k-- > 0;) next[k] = std::min(next[k], next[k + 1]);
  for (size_t k = 0; k < q; ++k) {
    const SymbolCandidate& c = best[k];
    if (c.name == nullptr) continue;
    uint64_t high = c.size > 0 ? c.low + c.size : next[k] != UINT64_MAX ? next[k] : c.low + 1;
    if (queries[k].address >= high) continue;
    SourceFrame f;
    f.systemName = c.name;
    f.name = FunctionNameFromLinkageName(c.name);
    queries[k].frames->push_back(std::move(f));
  }
}

}  // namespace profile
