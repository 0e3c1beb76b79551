#include "profile/symbolize/elf_symbols.h"

#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "profile/symbolize/loaded_code.h"

namespace profile {
namespace {

using Symbol = std::tuple<uint64_t, uint64_t, std::string, int>;  // address, size, name, binding

std::vector<Symbol> AsTuples(const std::vector<FunctionSymbol>& symbols) {
  std::vector<Symbol> out;
  for (const FunctionSymbol& s : symbols) out.emplace_back(s.address, s.size, s.name, s.binding);
  return out;
}

// The function symbols libdwfl reads for the module at `address`, one by one through its API, and
// FunctionSymbols of the same module, which reads its table in place.
std::vector<Symbol> FromLibdwfl(uintptr_t address, std::vector<Symbol>* inPlace) {
  char* debuginfoPath = nullptr;
  const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_build_id_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = &debuginfoPath,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  dwfl_report_begin(dwfl);
  dwfl_linux_proc_report(dwfl, getpid());
  dwfl_report_end(dwfl, nullptr, nullptr);
  std::vector<Symbol> out;
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, address);
  const int n = mod != nullptr ? dwfl_module_getsymtab(mod) : 0;
  for (int i = 1; i < n; ++i) {
    GElf_Sym sym;
    GElf_Addr addr = 0;
    GElf_Word section = SHN_UNDEF;
    const char* name = dwfl_module_getsym_info(mod, i, &sym, &addr, &section, nullptr, nullptr);
    const int type = GELF_ST_TYPE(sym.st_info);
    if (name == nullptr || *name == '\0' || (type != STT_FUNC && type != STT_GNU_IFUNC) || section == SHN_UNDEF)
      continue;
    out.emplace_back(addr, sym.st_size, name, GELF_ST_BIND(sym.st_info));
  }
  if (mod != nullptr) *inPlace = AsTuples(FunctionSymbols(mod));
  dwfl_end(dwfl);
  return out;
}

// libc has no DWARF of its own, with or without its separate debug file installed: the table read
// here must be the one libdwfl reads. Addresses are compared with the dynamic linker's: libdwfl's
// guess of libc's load bias from the maps is sometimes off by a few hundred pages.
TEST(ElfSymbols, SameFunctionSymbolsAsLibdwflAtTheLinkersAddresses) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  const char* exported[] = {"qsort", "getenv", "atoi", "bsearch", "div"};
  std::vector<uintptr_t> linked;
  for (const char* name : exported) linked.push_back(reinterpret_cast<uintptr_t>(dlsym(libc, name)));
  dlclose(libc);
  std::vector<MappedObject> code = LoadedCode();
  const MappedObject* entry = FindMappedObject(code, linked[0]);
  ASSERT_NE(entry, nullptr);

  ElfSymbols symbols;
  ASSERT_TRUE(symbols.Open(entry->path)) << entry->path;
  EXPECT_EQ(symbols.buildId().size(), 40u);
  std::vector<Symbol> ours = AsTuples(symbols.table().FunctionSymbols(entry->bias));
  for (size_t i = 0; i < linked.size(); ++i) {
    EXPECT_NE(
        std::find_if(ours.begin(), ours.end(),
                     [&](const Symbol& s) { return std::get<0>(s) == linked[i] && std::get<2>(s) == exported[i]; }),
        ours.end())
        << exported[i];
  }

  // The same table: equal once each side's addresses are taken relative to its own qsort.
  std::vector<Symbol> inPlace;
  std::vector<Symbol> theirs = FromLibdwfl(linked[0], &inPlace);
  ASSERT_GT(theirs.size(), 1000u);
  EXPECT_TRUE(inPlace == theirs) << inPlace.size() << " symbols read in place, " << theirs.size() << " from libdwfl";
  for (auto* side : {&ours, &theirs}) {
    auto qsort = std::find_if(side->begin(), side->end(), [](const Symbol& s) { return std::get<2>(s) == "qsort"; });
    ASSERT_NE(qsort, side->end());
    const uint64_t origin = std::get<0>(*qsort);
    for (Symbol& s : *side) std::get<0>(s) -= origin;
    std::sort(side->begin(), side->end());
  }
  EXPECT_TRUE(ours == theirs) << ours.size() << " symbols here, " << theirs.size() << " from libdwfl";
}

TEST(ElfSymbols, LeavesFilesWithDwarfOrWithoutElfToLibdwfl) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const char* path : {static_cast<const char*>(self), "/proc/self/maps", "/nonexistent/lib.so", "/dev/null"}) {
    ElfSymbols symbols;
    EXPECT_FALSE(symbols.Open(path)) << path;  // this test binary is built with -g
  }
}

// The name an address gets from reading every symbol: the last start at or before it, of aliases
// there the best (global, weak, local; the default version; the shortest; the first listed),
// covering its size, else up to the next start, else one byte.
const char* NameByReadingEverySymbol(const std::vector<FunctionSymbol>& symbols, uint64_t address) {
  auto rank = [](const FunctionSymbol& s) {
    const std::string name = s.name;
    const size_t at = name.find('@');
    const bool otherVersion = at != std::string::npos && name.compare(at, 2, "@@") != 0;
    const int binding = s.binding == STB_GLOBAL ? 0 : s.binding == STB_WEAK ? 1 : 2;
    return std::make_tuple(binding, otherVersion, name.size());
  };
  const FunctionSymbol* best = nullptr;
  uint64_t next = UINT64_MAX;
  for (const FunctionSymbol& s : symbols) {
    if (s.address > address) {
      next = std::min(next, s.address);
    } else if (best == nullptr || s.address > best->address || (s.address == best->address && rank(s) < rank(*best))) {
      best = &s;
    }
  }
  if (best == nullptr) return nullptr;
  const uint64_t high = best->size > 0 ? best->address + best->size : next != UINT64_MAX ? next : best->address + 1;
  return address < high ? best->name : nullptr;
}

std::string Named(const char* name) { return name != nullptr ? name : "(none)"; }

TEST(SymbolIndex, AliasesCoverAndGaps) {
  const std::vector<FunctionSymbol> symbols = {
      {0x340, 0x10, "inner", STB_GLOBAL},  {0x100, 0x10, "weak", STB_WEAK},  {0x100, 0x10, "global_long", STB_GLOBAL},
      {0x100, 0x10, "global", STB_GLOBAL}, {0x200, 0, "unsized", STB_LOCAL}, {0x210, 4, "f@V1", STB_GLOBAL},
      {0x210, 4, "f@@V2", STB_GLOBAL},     {0x210, 4, "f_local", STB_LOCAL}, {0x300, 0x100, "outer", STB_GLOBAL},
      {0x500, 8, "first", STB_GLOBAL},     {0x500, 8, "later", STB_GLOBAL},  {0x600, 0, "last", STB_LOCAL},
  };
  const SymbolIndex index(symbols);
  const struct {
    uint64_t address;
    const char* name;
  } cases[] = {
      {0xff, nullptr},  {0x100, "global"}, {0x10f, "global"}, {0x110, nullptr}, {0x200, "unsized"}, {0x20f, "unsized"},
      {0x210, "f@@V2"}, {0x213, "f@@V2"},  {0x214, nullptr},  {0x300, "outer"}, {0x33f, "outer"},   {0x345, "inner"},
      {0x350, nullptr}, {0x500, "first"},  {0x600, "last"},   {0x601, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(Named(index.Find(c.address)), Named(c.name)) << std::hex << c.address;
  for (uint64_t a = 0; a < 0x700; ++a) {
    ASSERT_EQ(Named(index.Find(a)), Named(NameByReadingEverySymbol(symbols, a))) << std::hex << a;
  }
}

// The C library's own table, with its thousands of aliases: the index answers as reading every
// symbol does at symbols' starts, last bytes and ends and the bytes before them.
TEST(SymbolIndex, SameNamesAsReadingEverySymbolOfTheCLibrary) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  const auto qsort = reinterpret_cast<uintptr_t>(dlsym(libc, "qsort"));
  dlclose(libc);
  std::vector<MappedObject> code = LoadedCode();
  const MappedObject* entry = FindMappedObject(code, qsort);
  ASSERT_NE(entry, nullptr);
  ElfSymbols symbols;
  ASSERT_TRUE(symbols.Open(entry->path)) << entry->path;
  const std::vector<FunctionSymbol> all = symbols.table().FunctionSymbols(entry->bias);
  const SymbolIndex& index = symbols.Index(entry->bias);
  ASSERT_GT(index.size(), 1000u);
  EXPECT_EQ(Named(index.Find(qsort)), "qsort");
  size_t probes = 0, named = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    for (uint64_t a : {index.low(i) - 1, index.low(i), index.high(i) - 1, index.high(i)}) {
      const std::string expected = Named(NameByReadingEverySymbol(all, a));
      ASSERT_EQ(Named(index.Find(a)), expected) << std::hex << a - entry->bias;
      ++probes;
      named += expected != "(none)";
    }
  }
  EXPECT_GT(named, probes / 2);
}

}  // namespace
}  // namespace profile
