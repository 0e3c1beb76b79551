// The profiling layer's one public face. A program profiles itself through these calls alone:
// a CPU profile of a stretch of its run, a heap profile of its sampled allocations, and the
// symbolized stack of a failure. Profiles are pprof files (gzip-compressed protocol buffers) with
// function names, files, lines and inlined frames, written into files the caller opened.
//
// Linking: the heap sampler's operator new/delete must reach the executable as an object file
// (target profile_heap), and the executable carries its frame table (loopbench_add_frame_table).
// None of these calls may be made from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace profile {

// Starts sampling this process's CPU time at 100 Hz; the profile goes to `fd` when stopped, and
// nothing is written before. Returns false if a profile is running or sampling cannot start.
bool StartCpuProfile(int fd);

// Stops sampling and writes the whole profile (samples/count, cpu/nanoseconds; period 10 ms).
// Returns an empty string on success, otherwise the system's reason the write failed. Does
// nothing and returns "" when no profile runs; does not close the file. A forked child cannot
// stop its parent's profile: there it returns an error and writes nothing.
std::string StopCpuProfile();

bool CpuProfileRunning();

// Turns allocation sampling on for the rest of the process (one sample per 512 KiB on average).
void StartHeapSampling();

// Writes one snapshot of the sampled allocations (alloc_objects, alloc_space, inuse_objects,
// inuse_space; period space/bytes) into `fd`, which stays open. Returns "" on success, otherwise
// the reason the write failed; a file whose write failed is left cut back to where it began.
std::string WriteHeapProfile(int fd);

// The calling thread's return addresses, innermost first, without the `skip` innermost frames
// above the caller.
std::vector<uintptr_t> CaptureStack(size_t skip);

// A stack of return addresses as text, one frame a line pair: the function, then "\t" and
// file:line (or object+offset where there is no line), inlined frames marked " (inlined)".
std::string SymbolizedStack(const std::vector<uintptr_t>& returnAddresses);

}  // namespace profile
