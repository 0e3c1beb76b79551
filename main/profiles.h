// The two profile files of a run. Both are opened (read-write, created, mode 0666 before the
// umask) when their profile starts, so that a name that cannot be created fails before the work;
// neither is truncated then. A regular file is replaced whole when its profile is written (a new
// file in its directory renamed over it), so that runs writing the same names at once leave one
// whole profile each, the last one's; a pipe or device is written through. A file that cannot be
// created, written or closed ends the process through the logger with status 1, after a running
// CPU profile has been completed; a profile whose write failed leaves the file as it was (empty if
// this run created it).
#pragma once

#include <string>

// CPU profiling into the file `name` for the object's lifetime; nothing when `name` is empty.
// The profile is completed by Finish(), or by the destructor when the scope is left by an
// exception, or before the logger ends the process.
class CpuProfile {
 public:
  explicit CpuProfile(const std::string& name);
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  // Stops profiling and completes the file; a failure ends the process through the logger. Out of
  // memory, std::bad_alloc leaves it, the file left as it was.
  void Finish();
};

// Creates `name`, writes one heap-profile snapshot into it and closes it.
void WriteHeapProfileFile(const std::string& name);
