// Each address goes to the first source that can name it: the executable's frame table, the
// table's copy of a library's symbols, the frames kept from earlier calls, a library's own symbol
// table, and only then libdwfl (DWARF, else its symbol table). The session is kept: the same
// process may write several profiles.
#include "profile/symbolize/symbolizer.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "profile/symbolize/dwarf_frames.h"
#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/loaded_code.h"
#include "profile/symbolize/symbol_table_frames.h"

namespace profile {
namespace {

struct Session {
  bool dwflOpened = false;
  Dwfl* dwfl = nullptr;
  DwarfFrames dwarf;
  // Libraries named from their own symbol tables, by path; null: libdwfl names them.
  std::unordered_map<std::string, std::unique_ptr<ElfSymbols>> libraries;
  // Frames of every address symbolized so far: the heap and the CPU profile share most callers.
  std::unordered_map<uintptr_t, std::vector<SourceFrame>> frames;
};

std::mutex mu;
Session* session = nullptr;  // never destroyed: profiles may be written during static destruction

bool Report(Dwfl* dwfl) {
  dwfl_report_begin(dwfl);
  int rc = dwfl_linux_proc_report(dwfl, getpid());
  return dwfl_report_end(dwfl, nullptr, nullptr) == 0 && rc == 0;
}

// Modules loaded after the last report (dlopen) are missing until the next one.
void Refresh(Session* s) {
  Report(s->dwfl);
  s->dwarf.Clear();
  s->frames.clear();
}

Session* OpenSession() {
  if (session == nullptr) session = new Session;
  return session;
}

// The libdwfl session, opened on first need: with the executable's frame table a profile of
// nothing but its code needs none.
Dwfl* SessionDwfl(Session* s) {
  if (!s->dwflOpened) {
    s->dwflOpened = true;
    s->dwfl = dwfl_begin(&kProcessCallbacks);
    if (s->dwfl != nullptr) Report(s->dwfl);
  }
  return s->dwfl;
}

// The symbol table of the file at `path`, if it can name the file's code without libdwfl.
const ElfSymbols* LibrarySymbols(Session* s, const std::string& path) {
  if (path.empty() || path[0] != '/') return nullptr;  // anonymous or special ("[vdso]")
  auto [it, inserted] = s->libraries.try_emplace(path);
  if (inserted) {
    auto symbols = std::make_unique<ElfSymbols>();
    if (symbols->Open(path)) it->second = std::move(symbols);
  }
  return it->second.get();
}

}  // namespace

Symbols Symbolize(const std::vector<uintptr_t>& addresses) {
  std::lock_guard<std::mutex> lock(mu);
  Session* s = OpenSession();
  // Library paths resolved only for the mappings a profile names: one per directory each.
  std::vector<MapsEntry> maps = LoadedCode(false);
  const std::string exe = ExecutablePath();
  uint64_t exeBias = 0;
  const FrameTable* table = ExecutableFrameTable(&exeBias);

  Symbols out;
  out.addresses.resize(addresses.size());
  std::vector<int> entryOf(addresses.size(), -1);
  std::unordered_map<Dwfl_Module*, std::vector<SymbolQuery>> bySymbolTable;
  std::map<std::pair<const ElfSymbols*, uint64_t>, std::vector<SymbolQuery>> byLibrary;  // by table and bias
  auto nameFromSymbolTables = [&] {  // before a refresh, which may drop modules
    for (auto& [library, queries] : byLibrary) {
      SymbolTableFrames(
          [&library = library](auto want, auto f) { library.first->table().ForEachWantedFunctionSymbol(library.second, want, f); },
          std::move(queries));
    }
    byLibrary.clear();
    for (auto& [mod, queries] : bySymbolTable) {
      SymbolTableFrames([mod = mod](auto want, auto f) { ForEachWantedFunctionSymbol(mod, want, f); }, std::move(queries));
    }
    bySymbolTable.clear();
  };
  std::vector<size_t> fresh;
  bool refreshed = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    uintptr_t addr = addresses[i];
    const MapsEntry* entry = FindMapsEntry(maps, addr);
    if (entry != nullptr) entryOf[i] = static_cast<int>(entry - maps.data());
    std::vector<SourceFrame>& frames = out.addresses[i].frames;
    if (table != nullptr && entry != nullptr && entry->path == exe) {
      table->Lookup(addr - exeBias, &frames);
      continue;
    }
    if (table != nullptr && entry != nullptr && table->LookupLibrary(entry->buildId, addr - entry->bias, &frames)) {
      continue;
    }
    if (auto known = s->frames.find(addr); known != s->frames.end()) {
      frames = known->second;
      continue;
    }
    if (const ElfSymbols* library = entry != nullptr ? LibrarySymbols(s, entry->path) : nullptr) {
      fresh.push_back(i);
      byLibrary[{library, entry->bias}].push_back({addr, &frames});
      continue;
    }
    if (SessionDwfl(s) == nullptr) continue;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, addr);
    if (mod == nullptr && entry != nullptr && !entry->path.empty() && !refreshed) {
      refreshed = true;
      nameFromSymbolTables();
      Refresh(s);
      mod = dwfl_addrmodule(s->dwfl, addr);
    }
    if (mod == nullptr) continue;
    fresh.push_back(i);
    if (!s->dwarf.Append(mod, addr, &frames)) bySymbolTable[mod].push_back({addr, &frames});
  }
  nameFromSymbolTables();
  for (size_t i : fresh) s->frames.try_emplace(addresses[i], out.addresses[i].frames);

  // The main program's mapping first: pprof takes the first mapping for the main binary.
  std::vector<int> used;
  for (int e : entryOf) {
    if (e >= 0) used.push_back(e);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::stable_partition(used.begin(), used.end(), [&](int e) { return maps[e].path == exe; });
  std::vector<int> objectOf(maps.size(), -1);
  for (int e : used) {
    const MapsEntry& m = maps[e];
    MappedObject o{m.start, m.limit, m.fileOffset, m.path == exe ? m.path : ResolvedPath(m.path), ""};
    if (table != nullptr && m.path == exe) {
      o.buildId = table->buildId();
    } else if (table != nullptr && table->HasLibrary(m.buildId)) {
      o.buildId = m.buildId;
    } else if (const ElfSymbols* library = LibrarySymbols(s, m.path)) {
      o.buildId = library->buildId();
    } else if (Dwfl_Module* mod = !m.path.empty() && SessionDwfl(s) != nullptr ? dwfl_addrmodule(s->dwfl, m.start) : nullptr) {
      o.buildId = BuildId(mod);
    }
    objectOf[e] = static_cast<int>(out.objects.size());
    out.objects.push_back(std::move(o));
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (entryOf[i] >= 0) out.addresses[i].object = objectOf[entryOf[i]];
  }
  return out;
}

bool IndexLibrarySymbols(const std::string& path, LibrarySymbolIndex* out) {
  ElfSymbols symbols;
  if (!symbols.Open(path) || symbols.buildId().empty()) return false;
  std::vector<SymbolCandidate> all;
  symbols.table().ForEachFunctionSymbol(0, [&](const char* name, uint64_t addr, uint64_t size, int bind) {
    all.push_back(CandidateFor(name, addr, size, bind));
  });
  // Run time adds the load bias to symbols of loaded sections only: index nothing else.
  constexpr uint64_t kProbe = uint64_t{1} << 44;
  size_t i = 0;
  bool allMoved = true;
  symbols.table().ForEachFunctionSymbol(kProbe, [&](const char*, uint64_t addr, uint64_t, int) {
    allMoved = allMoved && i < all.size() && addr == all[i].low + kProbe;
    ++i;
  });
  if (all.empty() || !allMoved || i != all.size()) return false;
  // Stable: of equal aliases the one met first in the table wins, as in a pass at run time.
  std::stable_sort(all.begin(), all.end(), [](const SymbolCandidate& a, const SymbolCandidate& b) { return a.low < b.low; });
  *out = LibrarySymbolIndex{symbols.buildId(), {}, {}, {}};
  for (size_t from = 0; from < all.size();) {
    size_t to = from;
    SymbolCandidate best;
    for (; to < all.size() && all[to].low == all[from].low; ++to) {
      if (all[to].Beats(best)) best = all[to];
    }
    const uint64_t high = best.size > 0 ? best.low + best.size : to < all.size() ? all[to].low : best.low + 1;
    out->lows.push_back(best.low);
    out->highs.push_back(high);
    out->systemNames.emplace_back(best.name);
    from = to;
  }
  return true;
}

namespace {

void AddRangeEnds(Dwarf_Die* die, std::vector<uint64_t>* out) {
  Dwarf_Addr base, low, high;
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
    AddScopeEnds(&child, out);
  } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

bool SymbolizeFile(const std::string& path, FileFrames* out, std::string* error) {
  DwarfFrames dwarf;
  Dwfl* dwfl = dwfl_begin(&kFileCallbacks);
  if (dwfl == nullptr) {
    *error = dwfl_errmsg(-1);
    return false;
  }
  dwfl_report_begin(dwfl);
  // Base 0 for a position-independent file: module addresses are the file's own.
  Dwfl_Module* mod = dwfl_report_elf(dwfl, "main", path.c_str(), -1, 0, false);
  dwfl_report_end(dwfl, nullptr, nullptr);
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    dwfl_end(dwfl);
    return false;
  };
  if (mod == nullptr) return fail(dwfl_errmsg(-1));
  Dwarf_Addr bias = 0;
  if (dwfl_module_getelf(mod, &bias) == nullptr || bias != 0) return fail("not loadable at its own addresses");
  out->buildId = BuildId(mod);
  if (out->buildId.empty()) return fail("no build ID");

  // The frames can change only where a line row, a unit, a function, an inlined call, a scope or
  // a function symbol starts or ends.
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
  ForEachFunctionSymbol(mod, [&](const char*, uint64_t addr, uint64_t size, int) {
    starts.push_back(addr);
    starts.push_back(addr + std::max<uint64_t>(size, 1));  // without a size: to the next symbol, or one byte
  });
  // Only code is looked up; DWARF of functions the linker dropped claims addresses from 0 on.
  Elf* elf = dwfl_module_getelf(mod, &bias);
  std::vector<std::pair<uint64_t, uint64_t>> code;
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
  std::erase_if(starts, [&](uint64_t a) {
    return std::none_of(code.begin(), code.end(), [a](const auto& c) { return a >= c.first && a <= c.second; });
  });

  // The same steps as Symbolize takes for one module.
  out->frames.assign(starts.size(), {});
  std::vector<SymbolQuery> bySymbolTable;
  for (size_t i = 0; i < starts.size(); ++i) {
    const bool codeEnd = std::any_of(code.begin(), code.end(), [&](const auto& c) { return starts[i] == c.second; });
    if (codeEnd) continue;
    if (!dwarf.Append(mod, starts[i], &out->frames[i])) bySymbolTable.push_back({starts[i], &out->frames[i]});
  }
  SymbolTableFrames([mod](auto want, auto f) { ForEachWantedFunctionSymbol(mod, want, f); }, std::move(bySymbolTable));
  dwfl_end(dwfl);
  return true;
}

}  // namespace profile
