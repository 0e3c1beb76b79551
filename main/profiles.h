// The benchmark's two profile files, through the profiling layer's ProfileFile (which decides how
// each kind of file is written). Here: which failure ends the run, with which line and status.
// A CPU profile file that cannot be opened, or both options naming one file, end the run before
// any work; a profile that cannot be written or closed ends it through the logger with status 1,
// after a running CPU profile has been completed.
#pragma once

#include <string>

struct Options;

// CPU profiling into the file `options.cpuprofile` for the object's lifetime; nothing when the
// name is empty. The profile is completed by Finish(), or by the destructor when the scope is left
// by an exception, or before the logger ends the process.
class CpuProfile {
 public:
  // Opens the file: one logger line and status 1 when it cannot be; one line and status 2 when
  // `options.memprofile` names the same file (a file this opening created is removed again).
  explicit CpuProfile(const Options& options);
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  // Stops profiling and completes the file; a failure ends the process through the logger. Out of
  // memory, std::bad_alloc leaves it.
  void Finish();
};

// Opens `name`, writes one heap-profile snapshot into it and closes it.
void WriteHeapProfileFile(const std::string& name);

// Flushes standard output, where the run's result is: a failure ends the process through the
// logger with status 1 ("write standard output: REASON"), after a running CPU profile has been
// completed.
void FlushStandardOutput();
