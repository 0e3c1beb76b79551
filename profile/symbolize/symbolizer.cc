// Symbolizing through libdwfl. The session and the per-compilation-unit indexes are built lazily
// and kept: a profile touches a few hundred functions, and the same process may write several
// profiles.
#include "profile/symbolize/symbolizer.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/loaded_code.h"

namespace profile {
namespace {

// Separate debug information only by build ID under /usr/lib/debug: the standard lookup may also
// ask a debuginfod server, and a profile must not wait on a download.
int FindLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                       const char* fileName, const char* debuglinkFile, GElf_Word debuglinkCrc,
                       char** debuginfoFileName) {
  return dwfl_build_id_find_debuginfo(mod, userdata, modname, base, fileName, debuglinkFile,
                                      debuglinkCrc, debuginfoFileName);
}

char* debuginfoPath = nullptr;
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = FindLocalDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = &debuginfoPath,
};

// What lies at [low, high): a function or a compilation unit.
template <typename T>
struct Range {
  uint64_t low;
  uint64_t high;
  T value;
};

template <typename T>
void SortByAddress(std::vector<Range<T>>* ranges) {
  std::stable_sort(ranges->begin(), ranges->end(), [](const Range<T>& a, const Range<T>& b) { return a.low < b.low; });
}

template <typename T>
const T* Find(const std::vector<Range<T>>& ranges, uint64_t address) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                             [](uint64_t a, const Range<T>& r) { return a < r.low; });
  if (it == ranges.begin() || address >= std::prev(it)->high) return nullptr;
  return &std::prev(it)->value;
}

struct Child {
  Dwarf_Off offset;
  Dwarf_Die die;
};

// A DIE's children in order, listed as far as some caller needed.
struct Children {
  std::vector<Child> list;
  bool complete = false;
};

struct FunctionName {
  std::string name;
  std::string systemName;
  int64_t startLine = 0;
};

// Lookup tables of a module, built on first use: without .debug_aranges (clang's default) libdw
// cannot find a unit at all.
struct ModuleIndex {
  int ownDwarf = -1;  // -1: not known yet; see HasOwnDwarf
  bool unitsBuilt = false;
  Dwarf_Addr bias = 0;  // module address - DWARF address
  std::vector<Range<Dwarf_Die>> units;
};

struct Session {
  bool dwflOpened = false;
  Dwfl* dwfl = nullptr;
  std::unordered_map<Dwfl_Module*, ModuleIndex> modules;
  // Concrete functions of a compilation unit sorted by DWARF address, keyed by the unit's DIE.
  std::unordered_map<const void*, std::vector<Range<Dwarf_Die>>> unitFunctions;
  std::unordered_map<const void*, FunctionName> names;  // keyed by DIE
  // Children of the units and scopes walked so far, keyed by DIE: a sibling step re-reads a DIE's
  // attributes, and naming a function descends from its unit again each time.
  std::unordered_map<const void*, Children> children;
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
  s->modules.clear();
  s->unitFunctions.clear();
  s->names.clear();
  s->children.clear();
  s->frames.clear();
}

void AddRanges(Dwarf_Die* die, std::vector<Range<Dwarf_Die>>* out) {
  Dwarf_Addr base, low, high;
  for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &low, &high)) > 0;) {
    if (low < high) out->push_back({low, high, *die});
  }
}

// The children of `die`, listed at least up to the first past offset `until` (all of them by
// default).
const std::vector<Child>& ChildrenOf(Session* s, Dwarf_Die* die, Dwarf_Off until = ~Dwarf_Off{0}) {
  Children& c = s->children[die->addr];
  while (!c.complete && (c.list.empty() || c.list.back().offset <= until)) {
    Dwarf_Die next;
    if (c.list.empty() ? dwarf_child(die, &next) != 0 : dwarf_siblingof(&c.list.back().die, &next) != 0) {
      c.complete = true;
    } else {
      c.list.push_back({dwarf_dieoffset(&next), next});
    }
  }
  return c.list;
}

void CollectFunctions(Session* s, Dwarf_Die* parent, std::vector<Range<Dwarf_Die>>* out) {
  for (const Child& c : ChildrenOf(s, parent)) {
    Dwarf_Die child = c.die;
    int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram) AddRanges(&child, out);
    if (tag == DW_TAG_namespace) CollectFunctions(s, &child, out);  // clang nests definitions there
  }
}

const std::vector<Range<Dwarf_Die>>& UnitFunctions(Session* s, Dwarf_Die* unit) {
  auto [it, inserted] = s->unitFunctions.try_emplace(unit->addr);
  if (inserted) {
    CollectFunctions(s, unit, &it->second);
    SortByAddress(&it->second);
  }
  return it->second;
}

const ModuleIndex& UnitIndex(Session* s, Dwfl_Module* mod) {
  ModuleIndex& m = s->modules[mod];
  if (!m.unitsBuilt) {
    m.unitsBuilt = true;
    for (Dwarf_Die* cu = nullptr; (cu = dwfl_module_nextcu(mod, cu, &m.bias)) != nullptr;) AddRanges(cu, &m.units);
    SortByAddress(&m.units);
  }
  return m;
}

bool HasPcAttributes(Dwarf_Die* die) {
  return dwarf_hasattr(die, DW_AT_low_pc) || dwarf_hasattr(die, DW_AT_ranges);
}

// Appends the inlined subroutines containing `pc` below `die`, outermost first. Walks the DIEs
// directly: it stops at the first match of each level, where listing the children would not.
void AppendInlined(Dwarf_Die* die, Dwarf_Addr pc, std::vector<Dwarf_Die>* chain) {
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return;
  do {
    int tag = dwarf_tag(&child);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_lexical_block) continue;
    // A block without addresses only groups declarations; look inside it anyway.
    bool transparent = tag == DW_TAG_lexical_block && !HasPcAttributes(&child);
    if (!transparent && dwarf_haspc(&child, pc) <= 0) continue;
    size_t before = chain->size();
    if (tag == DW_TAG_inlined_subroutine) chain->push_back(child);
    AppendInlined(&child, pc, chain);
    if (!transparent || chain->size() > before) return;
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The DIEs enclosing `die`, its unit first, itself excluded; empty if it cannot be found. Descends
// from the unit into the child whose offset range holds the DIE, where dwarf_getscopes_die visits
// every scope of the unit before it.
std::vector<Dwarf_Die> EnclosingDies(Session* s, Dwarf_Die die) {
  std::vector<Dwarf_Die> path;
  Dwarf_Die scope;
  if (dwarf_diecu(&die, &scope, nullptr, nullptr) == nullptr) return path;
  const Dwarf_Off target = dwarf_dieoffset(&die);
  for (;;) {
    path.push_back(scope);
    const std::vector<Child>& children = ChildrenOf(s, &scope, target);
    auto holder = std::upper_bound(children.begin(), children.end(), target,
                                   [](Dwarf_Off t, const Child& c) { return t < c.offset; });
    if (holder == children.begin()) return {};
    --holder;
    if (holder->offset == target) return path;
    scope = holder->die;
  }
}

std::string QualifiedDieName(Session* s, Dwarf_Die die) {
  // The declaration, not the out-of-line or inlined instance, sits inside its scopes.
  for (int hops = 0; hops < 8; ++hops) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if ((dwarf_attr(&die, DW_AT_abstract_origin, &attr) == nullptr &&
         dwarf_attr(&die, DW_AT_specification, &attr) == nullptr) ||
        dwarf_formref_die(&attr, &next) == nullptr) {
      break;
    }
    die = next;
  }
  const char* base = dwarf_diename(&die);
  if (base == nullptr) return "";
  std::string name;
  std::vector<Dwarf_Die> scopes = EnclosingDies(s, die);
  for (size_t i = 1; i < scopes.size(); ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type && tag != DW_TAG_subprogram) {
      continue;
    }
    if (const char* scope = dwarf_diename(&scopes[i])) {
      name += scope;
    } else if (tag == DW_TAG_namespace) {
      name += "(anonymous namespace)";
    } else {
      // An unnamed type in a function is almost always a lambda's closure.
      name += dwarf_tag(&scopes[i - 1]) == DW_TAG_subprogram ? "{lambda}" : "{unnamed type}";
    }
    name += "::";
  }
  return name + base;
}

const FunctionName& NameOf(Session* s, Dwarf_Die* die) {
  auto [it, inserted] = s->names.try_emplace(die->addr);
  if (!inserted) return it->second;
  FunctionName& fn = it->second;
  Dwarf_Attribute attr;
  const char* linkage = nullptr;
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr) != nullptr) {
    linkage = dwarf_formstring(&attr);
  }
  if (linkage != nullptr) {
    fn.systemName = linkage;
    fn.name = FunctionNameFromLinkageName(linkage);
  } else {
    // main, extern "C", and GCC's inlined copies of internal functions. No system name: pprof
    // would take a name equal to it for one it may simplify again, and mangle it.
    fn.name = FunctionNameFromQualifiedName(QualifiedDieName(s, *die));
  }
  int line = 0;
  if (dwarf_decl_line(die, &line) == 0) fn.startLine = line;
  return fn;
}

SourceFrame FrameFor(Session* s, Dwarf_Die* die) {
  const FunctionName& fn = NameOf(s, die);
  SourceFrame f;
  f.name = fn.name;
  f.systemName = fn.systemName;
  f.startLine = fn.startLine;
  return f;
}

void CallSite(Dwarf_Die* unit, Dwarf_Die* inlined, SourceFrame* caller) {
  Dwarf_Attribute attr;
  Dwarf_Word value = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attr), &value) == 0) {
    caller->line = static_cast<int64_t>(value);
  }
  Dwarf_Files* files = nullptr;
  size_t count = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attr), &value) == 0 &&
      dwarf_getsrcfiles(unit, &files, &count) == 0 && value < count) {
    if (const char* file = dwarf_filesrc(files, value, nullptr, nullptr)) caller->file = file;
  }
}

// File and line of an innermost frame.
void SourceLine(Dwarf_Die* unit, Dwarf_Addr pc, SourceFrame* frame) {
  if (Dwarf_Line* line = dwarf_getsrc_die(unit, pc)) {
    int lineNo = 0;
    if (dwarf_lineno(line, &lineNo) == 0) frame->line = lineNo;
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) frame->file = file;
  }
}

// Whether the module's own file carries DWARF. A system library's DWARF sits in a separate,
// compressed debug file whose inflation alone costs tens of milliseconds at every profile stop;
// such libraries are named from their symbol tables instead, which keeps a profile's write cheap.
bool HasOwnDwarf(Session* s, Dwfl_Module* mod) {
  ModuleIndex& m = s->modules[mod];
  if (m.ownDwarf < 0) {
    Dwarf_Addr bias = 0;
    GElf_Shdr shdr;
    m.ownDwarf = FindSection(dwfl_module_getelf(mod, &bias), ".debug_info", &shdr) != nullptr && shdr.sh_type != SHT_NOBITS;
  }
  return m.ownDwarf == 1;
}

// The frames at `addr`, innermost first; false if the module's DWARF does not cover it.
bool DwarfFrames(Session* s, Dwfl_Module* mod, Dwarf_Addr addr, std::vector<SourceFrame>* frames) {
  if (!HasOwnDwarf(s, mod)) return false;
  // .debug_aranges first: it spares reading every unit of a large library such as libc.
  Dwarf_Addr bias = 0;
  Dwarf_Die unit;
  if (Dwarf_Die* found = dwfl_module_addrdie(mod, addr, &bias)) {
    unit = *found;
  } else {
    const ModuleIndex& m = UnitIndex(s, mod);
    const Dwarf_Die* indexed = Find(m.units, addr - m.bias);
    if (indexed == nullptr) return false;
    unit = *indexed;
    bias = m.bias;
  }
  Dwarf_Addr pc = addr - bias;
  const Dwarf_Die* function = Find(UnitFunctions(s, &unit), pc);
  if (function == nullptr) return false;

  std::vector<Dwarf_Die> chain{*function};  // outermost first
  AppendInlined(&chain[0], pc, &chain);
  for (size_t i = chain.size(); i-- > 0;) {
    frames->push_back(FrameFor(s, &chain[i]));
    if (i + 1 < chain.size()) CallSite(&unit, &chain[i + 1], &frames->back());
  }
  SourceLine(&unit, pc, &frames->front());
  return true;
}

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

SymbolCandidate CandidateFor(const char* name, uint64_t addr, uint64_t size, int bind) {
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

std::string BuildId(Dwfl_Module* mod) {
  Dwarf_Addr bias = 0;
  dwfl_module_getelf(mod, &bias);  // the ID is read from the ELF file once it is open
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  const int n = dwfl_module_build_id(mod, &bits, &vaddr);
  return n > 0 ? HexBuildId(bits, static_cast<size_t>(n)) : "";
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
    s->dwfl = dwfl_begin(&kCallbacks);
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
  auto nameFromSymbolTables = [&] {  // before a refresh, which may drop modules and line tables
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
    if (!DwarfFrames(s, mod, addr, &frames)) bySymbolTable[mod].push_back({addr, &frames});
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

}  // namespace profile

namespace profile {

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

const Dwfl_Callbacks kFileCallbacks = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = FindLocalDebuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = &debuginfoPath,
};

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
  std::lock_guard<std::mutex> lock(mu);
  Session s;
  s.dwfl = dwfl_begin(&kFileCallbacks);
  if (s.dwfl == nullptr) {
    *error = dwfl_errmsg(-1);
    return false;
  }
  dwfl_report_begin(s.dwfl);
  // Base 0 for a position-independent file: module addresses are the file's own.
  Dwfl_Module* mod = dwfl_report_elf(s.dwfl, "main", path.c_str(), -1, 0, false);
  dwfl_report_end(s.dwfl, nullptr, nullptr);
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    dwfl_end(s.dwfl);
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
    if (!DwarfFrames(&s, mod, starts[i], &out->frames[i])) bySymbolTable.push_back({starts[i], &out->frames[i]});
  }
  SymbolTableFrames([mod](auto want, auto f) { ForEachWantedFunctionSymbol(mod, want, f); }, std::move(bySymbolTable));
  dwfl_end(s.dwfl);
  return true;
}

}  // namespace profile
