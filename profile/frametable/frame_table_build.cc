/*
 * Turns one ELF file into the data of a frame table: a sorted list of addresses where the answer
 * may change, and the frames that hold from each address up to the next. Candidate addresses come
 * from DWARF ranges, line rows, symbols and segment ends; they are then sorted, made unique and
 * cut down to code before any lookup is made. A separate path copies a shared library's symbol
 * index out with file addresses, needing no DWARF.
 */
#include "profile/frametable/frame_table_build.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>

#include <algorithm>

#include "profile/symbolize/dwarf_frames.h"
#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/module_frames.h"
#include "profile/symbolize/symbolizer.h"
#include "support/io.h"

namespace profile {
namespace {

void AddRangeEnds(Dwarf_Die* die, std::vector<uint64_t>* out) {
  Dwarf_Addr base, low, high;
  // dwarf_ranges returns the offset to pass in next, 0 after the last range and -1 on error, so a
  // DIE without code adds nothing.
  for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &low, &high)) > 0;) {
    out->push_back(low);
    out->push_back(high);
  }
}

// Every address where a function, inlined call or scope below `die` starts or ends.
void AddScopeEnds(Dwarf_Die* die, std::vector<uint64_t>* out) {
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return;
  do {
    int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) {
      AddRangeEnds(&child, out);
    }
    // Descends whatever the tag, since functions also sit inside namespaces and classes, which add
    // no addresses themselves.
    AddScopeEnds(&child, out);
  } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

bool IndexLibrarySymbols(const std::string& path, LibrarySymbolIndex* out) {
  ElfSymbols symbols;
  if (!symbols.Open(path) || symbols.buildId().empty()) return false;
  // Run time adds the load bias to symbols of loaded sections only: index nothing else.
  constexpr uint64_t kProbe = uint64_t{1} << 44;
  const std::vector<FunctionSymbol> all = symbols.table().FunctionSymbols(0);
  const std::vector<FunctionSymbol> moved = symbols.table().FunctionSymbols(kProbe);
  // A symbol that ignores the bias shows up here: one at 0x1000 must move to 0x100000001000, and a
  // single one that does not rejects the whole library. Both lists come from the same table, so
  // they are compared by position.
  for (size_t i = 0; i < all.size(); ++i) {
    if (moved[i].address != all[i].address + kProbe) return false;
  }
  const SymbolIndex& index = symbols.Index(0);
  if (index.size() == 0) return false;
  *out = LibrarySymbolIndex{symbols.buildId(), {}, {}, {}, {}};
  for (size_t i = 0; i < index.size(); ++i) {
    out->lows.push_back(index.low(i));
    out->highs.push_back(index.high(i));
    out->names.push_back(FunctionNameFromLinkageName(index.name(i)));
    out->systemNames.emplace_back(index.name(i));
  }
  return true;
}

std::string SymbolizeFile(const std::string& path, FileFrames* out) {
  ModuleFrames modules;
  Dwfl* dwfl = dwfl_begin(&kFileCallbacks);
  if (dwfl == nullptr) return path + ": " + LowerCaseReason(dwfl_errmsg(-1));
  dwfl_report_begin(dwfl);
  // Base 0 for a position-independent file: module addresses are the file's own.
  Dwfl_Module* mod = dwfl_report_elf(dwfl, "main", path.c_str(), -1, 0, false);
  dwfl_report_end(dwfl, nullptr, nullptr);
  // Every failure after dwfl_begin must leave through here to release the session. The reason is
  // already a string by then, and out may be partly filled.
  auto fail = [&](const std::string& why) {
    dwfl_end(dwfl);
    return path + ": " + why;
  };
  if (mod == nullptr) return fail(LowerCaseReason(dwfl_errmsg(-1)));
  Dwarf_Addr bias = 0;
  Elf* elf = dwfl_module_getelf(mod, &bias);
  if (elf == nullptr || bias != 0) return fail("not loadable at its own addresses");
  out->buildId = BuildId(elf);
  if (out->buildId.empty()) return fail("no build ID");

  std::vector<uint64_t>& starts = out->starts;
  starts.clear();
  for (Dwarf_Die* cu = nullptr; (cu = dwfl_module_nextcu(mod, cu, &bias)) != nullptr;) {
    AddRangeEnds(cu, &starts);
    AddScopeEnds(cu, &starts);
    Dwarf_Lines* lines = nullptr;
    size_t n = 0;
    if (dwarf_getsrclines(cu, &lines, &n) == 0) {
      for (size_t i = 0; i < n; ++i) {
        Dwarf_Addr a;
        if (dwarf_lineaddr(dwarf_onesrcline(lines, i), &a) == 0) starts.push_back(a);
      }
    }
  }
  const SymbolIndex& symbols = modules.Symbols(mod);
  for (size_t i = 0; i < symbols.size(); ++i) {
    starts.push_back(symbols.low(i));
    starts.push_back(symbols.high(i));
  }
  // Only code is looked up; DWARF of functions the linker dropped claims addresses from 0 on.
  std::vector<AddressRange> code;
  size_t segments = 0;
  if (elf_getphdrnum(elf, &segments) != 0) return fail("no program headers");
  for (size_t i = 0; i < segments; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) != nullptr && ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      code.emplace_back(ph.p_vaddr, ph.p_vaddr + ph.p_memsz);
      starts.push_back(ph.p_vaddr + ph.p_memsz);  // nothing from the end of the code on
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // The upper bound is inclusive to keep each segment's end marker: for code from 0x1000 to
  // 0x2000, 0x2000 stays and 0x2001 goes.
  std::erase_if(starts, [&](uint64_t a) {
    return std::none_of(code.begin(), code.end(), [a](const auto& c) { return a >= c.first && a <= c.second; });
  });
  out->frameRecords = FindFrameRecords(elf, dwfl_module_eh_cfi(mod, &bias), code);

  // Symbolize's own lookup for a module's code.
  out->frames.assign(starts.size(), {});
  // frames runs parallel to starts, so starts must not change from here on. A segment's end keeps
  // its empty list, which stops the last function's frames from running on past the code.
  for (size_t i = 0; i < starts.size(); ++i) {
    const bool codeEnd = std::any_of(code.begin(), code.end(), [&](const auto& c) { return starts[i] == c.second; });
    if (!codeEnd) modules.Append(mod, starts[i], &out->frames[i]);
  }
  // Frees mod and elf too, so it has to follow the last lookup.
  dwfl_end(dwfl);
  return "";
}

}  // namespace profile
