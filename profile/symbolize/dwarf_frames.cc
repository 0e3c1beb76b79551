// Indexes of units, functions and DIE children are built per module and unit on first use and
// kept: a profile touches a few hundred functions, and the same process may write several.
#include "profile/symbolize/dwarf_frames.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/loaded_code.h"
#include "profile/symbolize/symbolizer.h"

namespace profile {
namespace {

char* g_debuginfoPath = nullptr;

// What lies at [low, high): a function or a compilation unit.
struct Range {
  uint64_t low;
  uint64_t high;
  Dwarf_Die die;
};

void SortByAddress(std::vector<Range>* ranges) {
  std::stable_sort(ranges->begin(), ranges->end(), [](const Range& a, const Range& b) { return a.low < b.low; });
}

const Dwarf_Die* Find(const std::vector<Range>& ranges, uint64_t address) {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), address, [](uint64_t a, const Range& r) { return a < r.low; });
  if (it == ranges.begin() || address >= std::prev(it)->high) return nullptr;
  return &std::prev(it)->die;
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

// Lookup tables of a module, built on first use: without .debug_aranges (clang's default) libdw
// cannot find a unit at all.
struct ModuleIndex {
  int ownDwarf = -1;  // -1: not known yet; see HasOwnDwarf
  bool unitsBuilt = false;
  Dwarf_Addr bias = 0;  // module address - DWARF address
  std::vector<Range> units;
};

}  // namespace

struct DwarfIndex {
  std::unordered_map<Dwfl_Module*, ModuleIndex> modules;
  // Concrete functions of a compilation unit sorted by DWARF address, keyed by the unit's DIE.
  std::unordered_map<const void*, std::vector<Range>> unitFunctions;
  // A function's frame without file and line, keyed by DIE.
  std::unordered_map<const void*, SourceFrame> functions;
  // Children of the units and scopes walked so far, keyed by DIE: a sibling step re-reads a DIE's
  // attributes, and naming a function descends from its unit again each time.
  std::unordered_map<const void*, Children> children;
};

namespace {

// libdwfl reads a module whose maps name ends in " (deleted)" (a removed file, a memory file) only
// from the memory of a process it is attached to: this executable is opened through /proc/self/exe.
int FindProcessElf(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** fileName, Elf** elf) {
  if (name != nullptr && std::string_view(name).ends_with(" (deleted)")) {
    char link[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    const int fd = n > 0 && std::string_view(link, static_cast<size_t>(n)) == name ? OpenExecutable() : -1;
    if (fd >= 0) {
      *fileName = strdup("/proc/self/exe");  // libdwfl reads nothing of a module without a file name
      return fd;
    }
  }
  return dwfl_linux_proc_find_elf(mod, userdata, name, base, fileName, elf);
}

}  // namespace

// Not dwfl_standard_find_debuginfo: it may ask a debuginfod server.
const Dwfl_Callbacks kProcessCallbacks = {
    .find_elf = FindProcessElf,
    .find_debuginfo = dwfl_build_id_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = &g_debuginfoPath,
};
const Dwfl_Callbacks kFileCallbacks = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = dwfl_build_id_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = &g_debuginfoPath,
};

namespace {

void AddRanges(Dwarf_Die* die, std::vector<Range>* out) {
  Dwarf_Addr base, low, high;
  for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &low, &high)) > 0;) {
    if (low < high) out->push_back({low, high, *die});
  }
}

// The children of `die`, listed at least up to the first past offset `until` (all of them by
// default).
const std::vector<Child>& ChildrenOf(DwarfIndex* s, Dwarf_Die* die, Dwarf_Off until = ~Dwarf_Off{0}) {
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

void CollectFunctions(DwarfIndex* s, Dwarf_Die* parent, std::vector<Range>* out) {
  for (const Child& c : ChildrenOf(s, parent)) {
    Dwarf_Die child = c.die;
    int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram) AddRanges(&child, out);
    if (tag == DW_TAG_namespace) CollectFunctions(s, &child, out);  // clang nests definitions there
  }
}

const std::vector<Range>& UnitFunctions(DwarfIndex* s, Dwarf_Die* unit) {
  auto [it, inserted] = s->unitFunctions.try_emplace(unit->addr);
  if (inserted) {
    CollectFunctions(s, unit, &it->second);
    SortByAddress(&it->second);
  }
  return it->second;
}

const ModuleIndex& UnitIndex(DwarfIndex* s, Dwfl_Module* mod) {
  ModuleIndex& m = s->modules[mod];
  if (!m.unitsBuilt) {
    m.unitsBuilt = true;
    for (Dwarf_Die* cu = nullptr; (cu = dwfl_module_nextcu(mod, cu, &m.bias)) != nullptr;) AddRanges(cu, &m.units);
    SortByAddress(&m.units);
  }
  return m;
}

bool HasPcAttributes(Dwarf_Die* die) { return dwarf_hasattr(die, DW_AT_low_pc) || dwarf_hasattr(die, DW_AT_ranges); }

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
std::vector<Dwarf_Die> EnclosingDies(DwarfIndex* s, Dwarf_Die die) {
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

std::string QualifiedDieName(DwarfIndex* s, Dwarf_Die die) {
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
  bool inFunction = false;  // in a function's body, its blocks included
  for (size_t i = 1; i < scopes.size(); ++i) {
    int tag = dwarf_tag(&scopes[i]);
    const bool local = inFunction;
    if (tag == DW_TAG_subprogram) {
      // A function's definition may sit outside its class and namespace: the name its
      // declaration has there.
      inFunction = true;
      name = QualifiedDieName(s, scopes[i]) + "::";
      continue;
    }
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    if (const char* scope = dwarf_diename(&scopes[i])) {
      name += scope;
    } else if (tag == DW_TAG_namespace) {
      name += "(anonymous namespace)";
    } else {
      // An unnamed type in a function is almost always a lambda's closure, in a nested block too.
      name += local ? "{lambda}" : "{unnamed type}";
    }
    name += "::";
  }
  return name + base;
}

const SourceFrame& FunctionFrame(DwarfIndex* s, Dwarf_Die* die) {
  auto [it, inserted] = s->functions.try_emplace(die->addr);
  if (!inserted) return it->second;
  SourceFrame& fn = it->second;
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

bool EndsSequence(Dwarf_Line* line) {
  bool end = false;
  return dwarf_lineendsequence(line, &end) == 0 && end;
}

bool SameLine(Dwarf_Line* a, Dwarf_Line* b) {
  int la = 0, lb = 0;
  const char* fa = dwarf_linesrc(a, nullptr, nullptr);
  const char* fb = dwarf_linesrc(b, nullptr, nullptr);
  return dwarf_lineno(a, &la) == 0 && dwarf_lineno(b, &lb) == 0 && la == lb && fa != nullptr && fb != nullptr &&
         std::strcmp(fa, fb) == 0;
}

// The line table's row in force at `pc`: the last row at the nearest address at or below it that
// ends no sequence. A sequence's last row can lie at its end marker's address, holding nothing;
// elfutils 0.192 sorts it after the rows of the sequence that starts there, and its
// dwarf_getsrc_die answers with it (addr2line names the next sequence's row). Such a row, with the
// file and line of an end marker at its address, is passed over while another is there.
Dwarf_Line* LineAt(Dwarf_Die* unit, Dwarf_Addr pc) {
  Dwarf_Lines* lines = nullptr;
  size_t n = 0;
  if (dwarf_getsrclines(unit, &lines, &n) != 0) return nullptr;
  auto addressOf = [lines](size_t i) {
    Dwarf_Addr a = 0;
    dwarf_lineaddr(dwarf_onesrcline(lines, i), &a);
    return a;
  };
  size_t past = 0;  // the first row past pc; the rows are sorted by address
  for (size_t hi = n; past < hi;) {
    const size_t mid = past + (hi - past) / 2;
    if (addressOf(mid) <= pc) {
      past = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (past == 0) return nullptr;
  const Dwarf_Addr nearest = addressOf(past - 1);
  size_t first = past - 1;
  while (first > 0 && addressOf(first - 1) == nearest) --first;
  auto endedHere = [&](Dwarf_Line* row) {
    for (size_t i = first; i < past; ++i) {
      Dwarf_Line* end = dwarf_onesrcline(lines, i);
      if (EndsSequence(end) && SameLine(end, row)) return true;
    }
    return false;
  };
  Dwarf_Line* empty = nullptr;
  for (size_t i = past; i-- > first;) {
    Dwarf_Line* row = dwarf_onesrcline(lines, i);
    if (EndsSequence(row)) continue;
    if (!endedHere(row)) return row;
    if (empty == nullptr) empty = row;
  }
  return empty != nullptr ? empty : dwarf_getsrc_die(unit, pc);
}

// File and line of an innermost frame.
void SourceLine(Dwarf_Die* unit, Dwarf_Addr pc, SourceFrame* frame) {
  if (Dwarf_Line* line = LineAt(unit, pc)) {
    int lineNo = 0;
    if (dwarf_lineno(line, &lineNo) == 0) frame->line = lineNo;
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) frame->file = file;
  }
}

// Whether the module's own file carries DWARF: see DwarfFrames::Append.
bool HasOwnDwarf(DwarfIndex* s, Dwfl_Module* mod) {
  ModuleIndex& m = s->modules[mod];
  if (m.ownDwarf < 0) {
    Dwarf_Addr bias = 0;
    m.ownDwarf = FindSection(dwfl_module_getelf(mod, &bias), SHT_PROGBITS, ".debug_info") != nullptr;
  }
  return m.ownDwarf == 1;
}

}  // namespace

DwarfFrames::DwarfFrames() : index_(std::make_unique<DwarfIndex>()) {}
DwarfFrames::~DwarfFrames() = default;

void DwarfFrames::Clear() { *index_ = DwarfIndex(); }

bool DwarfFrames::Append(Dwfl_Module* mod, Dwarf_Addr addr, std::vector<SourceFrame>* frames) {
  DwarfIndex* s = index_.get();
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
    frames->push_back(FunctionFrame(s, &chain[i]));
    if (i + 1 < chain.size()) CallSite(&unit, &chain[i + 1], &frames->back());
  }
  SourceLine(&unit, pc, &frames->front());
  return true;
}

}  // namespace profile
