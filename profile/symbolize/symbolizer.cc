#include "profile/symbolize/symbolizer.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "profile/symbolize/dwarf_frames.h"
#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/loaded_code.h"
#include "profile/symbolize/module_frames.h"

namespace profile {
namespace {

struct Session {
  bool dwflOpened = false;
  Dwfl* dwfl = nullptr;
  ModuleFrames modules;  // libdwfl's modules
  // Libraries named from their own symbol tables, by path; null: libdwfl names them.
  std::unordered_map<std::string, std::unique_ptr<ElfSymbols>> libraries;
};

std::mutex g_mutex;
Session* g_session = nullptr;  // never destroyed: profiles may be written during static destruction

bool Report(Dwfl* dwfl) {
  dwfl_report_begin(dwfl);
  int rc = dwfl_linux_proc_report(dwfl, getpid());
  return dwfl_report_end(dwfl, nullptr, nullptr) == 0 && rc == 0;
}

// Modules loaded after the last report (dlopen) are missing until the next one.
void Refresh(Session* s) {
  Report(s->dwfl);
  s->modules.Clear();
}

Session* OpenSession() {
  if (g_session == nullptr) g_session = new Session;
  return g_session;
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
ElfSymbols* LibrarySymbols(Session* s, const std::string& path) {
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
  std::lock_guard<std::mutex> lock(g_mutex);
  Session* s = OpenSession();
  // Library paths resolved only for the mappings a profile names: one per directory each.
  std::vector<MappedObject> maps = LoadedCode();
  const std::string exe = ExecutablePath();
  uint64_t exeBias = 0;
  const FrameTable* table = ExecutableFrameTable(&exeBias);

  Symbols out;
  out.addresses.resize(addresses.size());
  std::vector<int> entryOf(addresses.size(), -1);
  bool refreshed = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    uintptr_t addr = addresses[i];
    const MappedObject* entry = FindMappedObject(maps, addr);
    if (entry != nullptr) entryOf[i] = static_cast<int>(entry - maps.data());
    std::vector<SourceFrame>& frames = out.addresses[i].frames;
    if (table != nullptr && entry != nullptr && entry->path == exe) {
      table->Lookup(addr - exeBias, &frames);
      continue;
    }
    if (table != nullptr && entry != nullptr && table->LookupLibrary(entry->buildId, addr - entry->bias, &frames)) {
      continue;
    }
    if (ElfSymbols* library = entry != nullptr ? LibrarySymbols(s, entry->path) : nullptr) {
      AppendSymbolFrame(library->Index(entry->bias), addr, &frames);
      continue;
    }
    if (SessionDwfl(s) == nullptr) continue;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, addr);
    if (mod == nullptr && entry != nullptr && !entry->path.empty() && !refreshed) {
      refreshed = true;
      Refresh(s);
      mod = dwfl_addrmodule(s->dwfl, addr);
    }
    if (mod != nullptr) s->modules.Append(mod, addr, &frames);
  }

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
    const MappedObject& m = maps[e];
    MappedObject o = m;
    if (m.path != exe) o.path = ResolvedPath(m.path);
    o.buildId.clear();  // only from a source that can name the object's symbols
    if (table != nullptr && m.path == exe) {
      o.buildId = table->buildId();
    } else if (table != nullptr && table->HasLibrary(m.buildId)) {
      o.buildId = m.buildId;
    } else if (const ElfSymbols* library = LibrarySymbols(s, m.path)) {
      o.buildId = library->buildId();
    } else if (Dwfl_Module* mod =
                   !m.path.empty() && SessionDwfl(s) != nullptr ? dwfl_addrmodule(s->dwfl, m.start) : nullptr) {
      Dwarf_Addr bias = 0;
      o.buildId = BuildId(dwfl_module_getelf(mod, &bias));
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
