#include "profile/frametable/frame_table_build.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "profile/symbolize/dwarf_frames.h"
#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/symbolizer.h"

namespace profile {
namespace {

template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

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

bool IndexLibrarySymbols(const std::string& path, LibrarySymbolIndex* out) {
  ElfSymbols symbols;
  if (!symbols.Open(path) || symbols.buildId().empty()) return false;
  // Run time adds the load bias to symbols of loaded sections only: index nothing else.
  constexpr uint64_t kProbe = uint64_t{1} << 44;
  const std::vector<FunctionSymbol> all = symbols.table().FunctionSymbols(0);
  const std::vector<FunctionSymbol> moved = symbols.table().FunctionSymbols(kProbe);
  for (size_t i = 0; i < all.size(); ++i) {
    if (moved[i].address != all[i].address + kProbe) return false;
  }
  const SymbolIndex& index = symbols.Index(0);
  if (index.size() == 0) return false;
  *out = LibrarySymbolIndex{symbols.buildId(), {}, {}, {}};
  for (size_t i = 0; i < index.size(); ++i) {
    out->lows.push_back(index.low(i));
    out->highs.push_back(index.high(i));
    out->systemNames.emplace_back(index.name(i));
  }
  return true;
}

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
  const SymbolIndex symbols(FunctionSymbols(mod));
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
  std::erase_if(starts, [&](uint64_t a) {
    return std::none_of(code.begin(), code.end(), [a](const auto& c) { return a >= c.first && a <= c.second; });
  });
  out->frameRecords = FindFrameRecords(dwfl_module_eh_cfi(mod, &bias), code);

  // The same steps as Symbolize takes for one module.
  out->frames.assign(starts.size(), {});
  for (size_t i = 0; i < starts.size(); ++i) {
    const bool codeEnd = std::any_of(code.begin(), code.end(), [&](const auto& c) { return starts[i] == c.second; });
    if (codeEnd) continue;
    if (dwarf.Append(mod, starts[i], &out->frames[i])) continue;
    if (const char* name = symbols.Find(starts[i])) out->frames[i].push_back({FunctionNameFromLinkageName(name), name, "", 0, 0});
  }
  dwfl_end(dwfl);
  return true;
}

std::string EncodeFrameTable(const FileFrames& in, const std::vector<LibrarySymbolIndex>& libraries) {
  std::vector<uint64_t> starts;
  std::vector<uint32_t> chainStart;
  std::vector<uint32_t> chainItems;
  std::vector<uint32_t> frameWords;  // five per frame
  std::vector<uint32_t> stringStart{0, 0};
  std::string strings;
  // Indexes go by first use, so hashed lookups make the same bytes as ordered ones.
  using Words = std::array<uint32_t, 5>;  // name, system name, file, line, start line
  struct WordsHash {
    size_t operator()(const Words& w) const {
      return std::hash<std::string_view>()({reinterpret_cast<const char*>(w.data()), sizeof w});
    }
  };
  std::unordered_map<std::string, uint32_t> stringIndex{{"", 0}};
  std::unordered_map<Words, uint32_t, WordsHash> frameIndex;
  auto intern = [&](const std::string& s) {
    auto [it, inserted] = stringIndex.try_emplace(s, static_cast<uint32_t>(stringIndex.size()));
    if (inserted) {
      strings += s;
      stringStart.push_back(static_cast<uint32_t>(strings.size()));
    }
    return it->second;
  };
  const std::vector<SourceFrame>* previous = nullptr;
  for (size_t i = 0; i < in.starts.size(); ++i) {
    if (previous != nullptr && *previous == in.frames[i]) continue;  // one run of equal frames
    previous = &in.frames[i];
    starts.push_back(in.starts[i]);
    chainStart.push_back(static_cast<uint32_t>(chainItems.size()));
    for (const SourceFrame& f : in.frames[i]) {
      const Words words{intern(f.name), intern(f.systemName), intern(f.file), static_cast<uint32_t>(f.line),
                        static_cast<uint32_t>(f.startLine)};
      auto [it, inserted] = frameIndex.try_emplace(words, static_cast<uint32_t>(frameIndex.size()));
      if (inserted) frameWords.insert(frameWords.end(), words.begin(), words.end());
      chainItems.push_back(it->second);
    }
  }
  chainStart.push_back(static_cast<uint32_t>(chainItems.size()));
  std::vector<std::vector<uint32_t>> libraryNames;
  for (const LibrarySymbolIndex& library : libraries) {
    std::vector<uint32_t>& names = libraryNames.emplace_back();
    for (const std::string& systemName : library.systemNames) {
      names.push_back(intern(FunctionNameFromLinkageName(systemName.c_str())));
      names.push_back(intern(systemName));
    }
  }

  std::string out(kFrameTableMagic, sizeof kFrameTableMagic);
  for (size_t n : {in.buildId.size(), starts.size(), chainItems.size(), frameIndex.size(), stringStart.size() - 1,
                   strings.size()}) {
    Put(&out, static_cast<uint32_t>(n));
  }
  out += in.buildId;
  for (uint64_t s : starts) Put(&out, s);
  for (const auto* words : {&chainStart, &chainItems, &frameWords, &stringStart}) {
    for (uint32_t w : *words) Put(&out, w);
  }
  out += strings;
  // Libraries after the strings: a reader that knows none stops before them.
  Put(&out, static_cast<uint32_t>(libraries.size()));
  for (size_t i = 0; i < libraries.size(); ++i) {
    const LibrarySymbolIndex& library = libraries[i];
    Put(&out, static_cast<uint32_t>(library.buildId.size()));
    Put(&out, static_cast<uint32_t>(library.lows.size()));
    out += library.buildId;
    for (uint64_t low : library.lows) Put(&out, low);
    for (uint64_t high : library.highs) Put(&out, high);
    for (uint32_t name : libraryNames[i]) Put(&out, name);
  }
  // Offsets from the first range keep a pair in eight bytes; code beyond 4 GiB gets no ranges,
  // which only means the slower walk.
  const uint64_t base = in.frameRecords.empty() ? 0 : in.frameRecords.front().first;
  const bool fits = in.frameRecords.empty() || in.frameRecords.back().second - base <= UINT32_MAX;
  Put(&out, base);
  Put(&out, static_cast<uint32_t>(fits ? in.frameRecords.size() : 0));
  for (size_t i = 0; fits && i < in.frameRecords.size(); ++i) {
    Put(&out, static_cast<uint32_t>(in.frameRecords[i].first - base));
    Put(&out, static_cast<uint32_t>(in.frameRecords[i].second - base));
  }
  return out;
}

}  // namespace profile
