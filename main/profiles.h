// The two profile files of a run. Both are created the same way (read-write, created, truncated,
// mode 0666 before the umask); the heap profile's file is truncated by writing over it. A file
// that cannot be created, written or closed ends the process through the logger with status 1,
// after a running CPU profile has been completed; a profile whose write failed part-way is left
// empty.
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

  // Stops profiling and completes the file; a failure ends the process through the logger.
  void Finish();
};

// Creates `name`, writes one heap-profile snapshot into it and closes it.
void WriteHeapProfileFile(const std::string& name);
