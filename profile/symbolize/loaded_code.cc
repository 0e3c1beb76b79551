#include "profile/symbolize/loaded_code.h"

#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "profile/symbolize/elf_symbols.h"

namespace profile {

namespace {

int AddLoadedCode(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<MappedObject>*>(data);
  const bool program = out->empty() && (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0');
  std::string path;
  if (program) {
    path = ExecutablePath();
  } else if (info->dlpi_name != nullptr && std::string_view(info->dlpi_name).starts_with("linux-vdso")) {
    path = "[vdso]";
  } else {
    path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  }
  const std::string buildId = BuildIdOfLoaded(*info);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_memsz == 0) continue;
    MappedObject e;
    e.start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    e.limit = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    e.fileOffset = ph.p_offset & ~(page - 1);
    e.path = path;
    e.bias = info->dlpi_addr;
    e.buildId = buildId;
    out->push_back(std::move(e));
  }
  return 0;
}

}  // namespace

std::vector<MappedObject> LoadedCode() {
  std::vector<MappedObject> code;
  dl_iterate_phdr(AddLoadedCode, &code);
  std::sort(code.begin(), code.end(), [](const MappedObject& a, const MappedObject& b) { return a.start < b.start; });
  return code;
}

namespace {

// The GNU build ID in a run of ELF notes; empty if there is none.
std::string BuildIdFromNotes(const char* p, const char* end) {
  while (end - p >= static_cast<ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
    ElfW(Nhdr) nh;
    std::memcpy(&nh, p, sizeof nh);
    const char* name = p + sizeof nh;
    const uint64_t nameSpace = (uint64_t{nh.n_namesz} + 3) & ~uint64_t{3};
    const uint64_t descSpace = (uint64_t{nh.n_descsz} + 3) & ~uint64_t{3};
    if (nameSpace + descSpace > static_cast<uint64_t>(end - name)) break;
    const char* desc = name + nameSpace;
    if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      return HexBuildId(desc, nh.n_descsz);
    }
    p = desc + descSpace;
  }
  return "";
}

}  // namespace

std::string BuildIdOfLoaded(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const char*>(info.dlpi_addr + ph.p_vaddr);
    std::string id = BuildIdFromNotes(notes, notes + ph.p_memsz);
    if (!id.empty()) return id;
  }
  return "";
}

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

int VisitProgram(dl_phdr_info* info, size_t, void* data) {
  *static_cast<std::string*>(data) = BuildIdOfLoaded(*info);
  return 1;  // the first object is the main program
}

// The GNU build ID in the note segments of the ELF file open at `fd`; empty if none is found.
std::string BuildIdOfFile(int fd) {
  ElfW(Ehdr) eh;
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(ElfW(Phdr))) {
    return "";
  }
  std::vector<ElfW(Phdr)> headers(eh.e_phnum);
  const size_t size = headers.size() * sizeof(ElfW(Phdr));
  if (pread(fd, headers.data(), size, static_cast<off_t>(eh.e_phoff)) != static_cast<ssize_t>(size)) return "";
  for (const auto& ph : headers) {
    if (ph.p_type != PT_NOTE || ph.p_filesz > 4096) continue;
    std::string notes(ph.p_filesz, '\0');
    if (pread(fd, notes.data(), notes.size(), static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(notes.size())) {
      continue;
    }
    std::string id = BuildIdFromNotes(notes.data(), notes.data() + notes.size());
    if (!id.empty()) return id;
  }
  return "";
}

struct Executable {
  std::string path;
  bool byPath = false;  // `path` leads to a file with the running executable's build ID
};

const Executable& RunningExecutable() {
  static const Executable exe = [] {
    // The path it was started by (relative to the directory it started in, which the program does
    // not change) where it leads to the running executable's build: that spares the process its
    // first use of /proc, about 30 us. Not where the file was removed or replaced, or started
    // through fexecve (/dev/fd/N, by now maybe another file).
    Executable e;
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (char* resolved = started != nullptr ? realpath(started, nullptr) : nullptr) {
      e.path = resolved;
      std::free(resolved);
    }
    std::string running;
    dl_iterate_phdr(VisitProgram, &running);
    const int fd = e.path.empty() || running.empty() ? -1 : open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      e.byPath = BuildIdOfFile(fd) == running;
      close(fd);
    }
    char buf[PATH_MAX];
    const ssize_t n = e.byPath ? 0 : readlink(kSelfExe, buf, sizeof buf);
    if (n > 0) {
      e.path.assign(buf, static_cast<size_t>(n));
      // The link of a removed file or a memory file ("/memfd:NAME") ends so; a file really named
      // so keeps it.
      constexpr std::string_view kDeleted = " (deleted)";
      struct stat st;
      if (e.path.ends_with(kDeleted) && lstat(e.path.c_str(), &st) != 0) e.path.resize(e.path.size() - kDeleted.size());
    }
    return e;  // without /proc, the start path as it is
  }();
  return exe;
}

}  // namespace

std::string ExecutablePath() { return RunningExecutable().path; }

int OpenExecutable() {
  const Executable& e = RunningExecutable();
  const int fd = e.byPath ? -1 : open(kSelfExe, O_RDONLY | O_CLOEXEC);
  return fd >= 0 || e.path.empty() ? fd : open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string ResolvedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  static std::mutex mutex;
  static std::map<std::string, std::string> known;  // each costs a system call per directory
  std::lock_guard<std::mutex> lock(mutex);
  auto it = known.find(path);
  if (it == known.end()) {
    char* resolved = realpath(path.c_str(), nullptr);
    it = known.emplace(path, resolved != nullptr ? resolved : path).first;
    std::free(resolved);
  }
  return it->second;
}

const MappedObject* FindMappedObject(const std::vector<MappedObject>& maps, uint64_t address) {
  auto it = std::upper_bound(maps.begin(), maps.end(), address,
                             [](uint64_t a, const MappedObject& e) { return a < e.start; });
  if (it == maps.begin()) return nullptr;
  --it;
  return address < it->limit ? &*it : nullptr;
}

}  // namespace profile
