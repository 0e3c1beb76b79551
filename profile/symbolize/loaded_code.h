// This process's loaded code, from the dynamic linker's list: regions, paths, load biases and build
// IDs, for the symbolizer and the frame table's reader.
// Must not read /proc/self/maps, whose first use in a process costs about 0.1 ms. Nothing here
// is signal-safe: it allocates, and the dynamic linker's list is walked under its lock.
#pragma once

#include <link.h>

#include <cstdint>
#include <string>
#include <vector>

#include "profile/symbolize/mapped_object.h"

namespace profile {

// This process's loaded code, with each object's bias and the build ID from its notes in memory:
// the executable segments of the program, its libraries and the vDSO,
// from the dynamic linker's list, sorted by address. The regions are those /proc/self/maps shows
// for the same code. The program's path is resolved, the vDSO's is "[vdso]", and a library's is
// the one it was loaded by: ResolvedPath gives the maps' path for the few a caller needs, as each
// costs a system call per directory on the path.
std::vector<MappedObject> LoadedCode();

// A library's path as LoadedCode gives it, with its links resolved as /proc/self/maps shows it.
std::string ResolvedPath(const std::string& path);

// The running executable's path: the path it was started by, resolved, where that leads to a file
// with its build ID; else as /proc/self/exe's link names it, without the " (deleted)" the link
// gives a removed file or a memory file (where /proc is not mounted, the start path still). Empty
// if none is known.
std::string ExecutablePath();

// The running executable's file, opened read-only: by ExecutablePath() where that leads to its
// build, else through /proc/self/exe, which leads to it even when removed or run from a memory
// file. -1 if neither opens.
int OpenExecutable();

// A loaded object's GNU build ID (lowercase hex), from the notes its program headers map; empty if
// it has none.
std::string BuildIdOfLoaded(const dl_phdr_info& info);

// The region containing `address` in `maps` (sorted), or nullptr.
const MappedObject* FindMappedObject(const std::vector<MappedObject>& maps, uint64_t address);

}  // namespace profile
