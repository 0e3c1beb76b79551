// CPU profiler: samples this process's CPU time at 100 Hz (SIGPROF) and, when stopped, writes a
// pprof CPU profile (samples/count, cpu/nanoseconds; period 10 ms) into the file it was started on.
// Nothing is written into the file before StopCpuProfile, so a process that exits without calling
// it leaves the file empty. None of these may be called from a signal handler. A forked child
// cannot stop its parent's profile: StopCpuProfile there returns an error and writes nothing.
#pragma once

#include <string>

namespace profile {

// Starts sampling; the profile goes to `fd` when stopped. Returns false if a profile is running.
bool StartCpuProfile(int fd);

// Stops sampling and writes the whole profile into the file.
// Returns an empty string on success, otherwise the reason the write failed. Does nothing and
// returns an empty string when no profile is running. Does not close the file.
std::string StopCpuProfile();

bool CpuProfileRunning();

// Tests: makes every sample also unwind with libgcc and count where the frame-pointer walk, when
// it answered, gave another stack.
void CompareSignalUnwindsForTest(bool on);
struct SignalUnwindCounts {
  uint64_t fast = 0;        // samples the frame-pointer walk answered
  uint64_t mismatched = 0;  // of those, stacks libgcc gave otherwise (only while comparing)
};
SignalUnwindCounts SignalUnwindCountsForTest();

}  // namespace profile
