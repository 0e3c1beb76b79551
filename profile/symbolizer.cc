// Symbolizing through libdwfl. The session and the per-compilation-unit indexes are built lazily
// and kept: a profile touches a few hundred functions, and the same process may write several
// profiles.
#include "profile/symbolizer.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "profile/symbol_maps.h"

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

// What lies at [low, high): a function, a compilation unit or a symbol.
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

struct FunctionName {
  std::string name;
  std::string systemName;
  int64_t startLine = 0;
};

// Lookup tables of a module, built on first use: libdw's own lookups scan the symbol table per
// address, and without .debug_aranges (clang's default) cannot find a unit at all.
struct ModuleIndex {
  int ownDwarf = -1;  // -1: not known yet; see HasOwnDwarf
  bool unitsBuilt = false;
  Dwarf_Addr bias = 0;  // module address - DWARF address
  std::vector<Range<Dwarf_Die>> units;
  bool symbolsBuilt = false;
  std::vector<Range<const char*>> symbols;
};

struct Session {
  Dwfl* dwfl = nullptr;
  std::unordered_map<Dwfl_Module*, ModuleIndex> modules;
  // Concrete functions of a compilation unit sorted by DWARF address, keyed by the unit's DIE.
  std::unordered_map<const void*, std::vector<Range<Dwarf_Die>>> unitFunctions;
  std::unordered_map<const void*, FunctionName> names;  // keyed by DIE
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
}

void AddRanges(Dwarf_Die* die, std::vector<Range<Dwarf_Die>>* out) {
  Dwarf_Addr base, low, high;
  for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &low, &high)) > 0;) {
    if (low < high) out->push_back({low, high, *die});
  }
}

void CollectFunctions(Dwarf_Die* parent, std::vector<Range<Dwarf_Die>>* out) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return;
  do {
    int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram) AddRanges(&child, out);
    if (tag == DW_TAG_namespace) CollectFunctions(&child, out);  // clang nests definitions there
  } while (dwarf_siblingof(&child, &child) == 0);
}

const std::vector<Range<Dwarf_Die>>& UnitFunctions(Session* s, Dwarf_Die* unit) {
  auto [it, inserted] = s->unitFunctions.try_emplace(unit->addr);
  if (inserted) {
    CollectFunctions(unit, &it->second);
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

const ModuleIndex& SymbolIndex(Session* s, Dwfl_Module* mod) {
  ModuleIndex& m = s->modules[mod];
  if (!m.symbolsBuilt) {
    m.symbolsBuilt = true;
    struct Candidate {
      int rank;  // of aliases at one address, the global name is the one people know
      Range<const char*> range;
    };
    std::vector<Candidate> candidates;
    int n = dwfl_module_getsymtab(mod);
    for (int i = 1; i < n; ++i) {
      GElf_Sym sym;
      GElf_Addr addr = 0;
      const char* name = dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
      int type = GELF_ST_TYPE(sym.st_info);
      if (name == nullptr || *name == '\0' || (type != STT_FUNC && type != STT_GNU_IFUNC)) continue;
      int bind = GELF_ST_BIND(sym.st_info);
      int rank = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
      candidates.push_back({rank, {addr, addr + sym.st_size, name}});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.range.low != b.range.low ? a.range.low < b.range.low : a.rank < b.rank;
    });
    for (const Candidate& c : candidates) {
      if (m.symbols.empty() || m.symbols.back().low != c.range.low) m.symbols.push_back(c.range);
    }
    for (size_t i = 0; i < m.symbols.size(); ++i) {  // assembly functions may have no size
      if (m.symbols[i].high == m.symbols[i].low) {
        m.symbols[i].high = i + 1 < m.symbols.size() ? m.symbols[i + 1].low : m.symbols[i].low + 1;
      }
    }
  }
  return m;
}

bool HasPcAttributes(Dwarf_Die* die) {
  return dwarf_hasattr(die, DW_AT_low_pc) || dwarf_hasattr(die, DW_AT_ranges);
}

// Appends the inlined subroutines containing `pc` below `die`, outermost first.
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

std::string QualifiedDieName(Dwarf_Die die) {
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
  Dwarf_Die* scopes = nullptr;
  int n = dwarf_getscopes_die(&die, &scopes);
  for (int i = n - 1; i >= 1; --i) {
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
      name += dwarf_tag(&scopes[i + 1]) == DW_TAG_subprogram ? "{lambda}" : "{unnamed type}";
    }
    name += "::";
  }
  std::free(scopes);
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
    fn.name = FunctionNameFromQualifiedName(QualifiedDieName(*die));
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

// Whether the module's own file carries DWARF. A system library's DWARF sits in a separate,
// compressed debug file whose inflation alone costs tens of milliseconds at every profile stop;
// such libraries are named from their symbol tables instead, which keeps a profile's write cheap.
bool HasOwnDwarf(Session* s, Dwfl_Module* mod) {
  ModuleIndex& m = s->modules[mod];
  if (m.ownDwarf < 0) {
    m.ownDwarf = 0;
    Dwarf_Addr bias = 0;
    if (Elf* elf = dwfl_module_getelf(mod, &bias)) {
      size_t strndx = 0;
      if (elf_getshdrstrndx(elf, &strndx) == 0) {
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
          GElf_Shdr shdr;
          const char* name = gelf_getshdr(scn, &shdr) != nullptr ? elf_strptr(elf, strndx, shdr.sh_name) : nullptr;
          if (name != nullptr && std::string_view(name) == ".debug_info" && shdr.sh_type != SHT_NOBITS) {
            m.ownDwarf = 1;
            break;
          }
        }
      }
    }
  }
  return m.ownDwarf == 1;
}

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
  if (Dwarf_Line* line = dwarf_getsrc_die(&unit, pc)) {
    int lineNo = 0;
    if (dwarf_lineno(line, &lineNo) == 0) frames->front().line = lineNo;
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) frames->front().file = file;
  }
  return true;
}

void SymbolTableFrame(Session* s, Dwfl_Module* mod, Dwarf_Addr addr, std::vector<SourceFrame>* frames) {
  const char* const* name = Find(SymbolIndex(s, mod).symbols, addr);
  if (name == nullptr) return;
  SourceFrame f;
  f.systemName = *name;
  f.name = FunctionNameFromLinkageName(*name);
  frames->push_back(std::move(f));
}

std::string BuildId(Dwfl_Module* mod) {
  Dwarf_Addr bias = 0;
  dwfl_module_getelf(mod, &bias);  // the ID is read from the ELF file once it is open
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  int n = dwfl_module_build_id(mod, &bits, &vaddr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < n; ++i) {
    hex.push_back(kHex[bits[i] >> 4]);
    hex.push_back(kHex[bits[i] & 15]);
  }
  return hex;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Session* OpenSession() {
  if (session == nullptr) {
    auto* s = new Session;
    s->dwfl = dwfl_begin(&kCallbacks);
    if (s->dwfl != nullptr) Report(s->dwfl);
    session = s;
  }
  return session;
}

}  // namespace

Symbols Symbolize(const std::vector<uintptr_t>& addresses) {
  std::lock_guard<std::mutex> lock(mu);
  Session* s = OpenSession();
  std::vector<MapsEntry> maps = ReadSelfMaps();

  Symbols out;
  out.addresses.resize(addresses.size());
  std::vector<int> entryOf(addresses.size(), -1);
  bool refreshed = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    uintptr_t addr = addresses[i];
    const MapsEntry* entry = FindMapsEntry(maps, addr);
    if (entry != nullptr) entryOf[i] = static_cast<int>(entry - maps.data());
    if (s->dwfl == nullptr) continue;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, addr);
    if (mod == nullptr && entry != nullptr && !entry->path.empty() && !refreshed) {
      refreshed = true;
      Refresh(s);
      mod = dwfl_addrmodule(s->dwfl, addr);
    }
    if (mod == nullptr) continue;
    std::vector<SourceFrame>& frames = out.addresses[i].frames;
    if (!DwarfFrames(s, mod, addr, &frames)) SymbolTableFrame(s, mod, addr, &frames);
  }

  // The main program's mapping first: pprof takes the first mapping for the main binary.
  std::vector<int> used;
  for (int e : entryOf) {
    if (e >= 0) used.push_back(e);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const std::string exe = ExecutablePath();
  std::stable_partition(used.begin(), used.end(), [&](int e) { return maps[e].path == exe; });
  std::vector<int> objectOf(maps.size(), -1);
  for (int e : used) {
    const MapsEntry& m = maps[e];
    MappedObject o{m.start, m.limit, m.fileOffset, m.path, ""};
    Dwfl_Module* mod = s->dwfl != nullptr && !m.path.empty() ? dwfl_addrmodule(s->dwfl, m.start) : nullptr;
    if (mod != nullptr) o.buildId = BuildId(mod);
    objectOf[e] = static_cast<int>(out.objects.size());
    out.objects.push_back(std::move(o));
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (entryOf[i] >= 0) out.addresses[i].object = objectOf[entryOf[i]];
  }
  return out;
}

}  // namespace profile
