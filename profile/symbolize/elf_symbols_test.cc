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

// The function symbols libdwfl reads for the module at `address`, one by one through its API.
std::vector<Symbol> FromLibdwfl(uintptr_t address) {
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
    if (name == nullptr || *name == '\0' || (type != STT_FUNC && type != STT_GNU_IFUNC) || section == SHN_UNDEF) continue;
    out.emplace_back(addr, sym.st_size, name, GELF_ST_BIND(sym.st_info));
  }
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
  std::vector<MapsEntry> code = LoadedCode();
  const MapsEntry* entry = FindMapsEntry(code, linked[0]);
  ASSERT_NE(entry, nullptr);

  ElfSymbols symbols;
  ASSERT_TRUE(symbols.Open(entry->path)) << entry->path;
  EXPECT_EQ(symbols.buildId().size(), 40u);
  std::vector<Symbol> ours;
  symbols.table().ForEachFunctionSymbol(entry->bias, [&](const char* name, uint64_t addr, uint64_t size, int bind) {
    ours.emplace_back(addr, size, name, bind);
  });
  for (size_t i = 0; i < linked.size(); ++i) {
    EXPECT_NE(std::find_if(ours.begin(), ours.end(), [&](const Symbol& s) {
                return std::get<0>(s) == linked[i] && std::get<2>(s) == exported[i];
              }), ours.end()) << exported[i];
  }

  // The same table: equal once each side's addresses are taken relative to its own qsort.
  std::vector<Symbol> theirs = FromLibdwfl(linked[0]);
  ASSERT_GT(theirs.size(), 1000u);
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

}  // namespace
}  // namespace profile
