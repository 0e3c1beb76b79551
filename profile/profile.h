// The profiling layer's one public face. A program profiles itself through these calls alone:
// a CPU profile of a stretch of its run, a heap profile of its sampled allocations, and the
// symbolized stack of a failure. Profiles are pprof files (gzip-compressed protocol buffers) with
// function names, files, lines and inlined frames, written into files named or opened by the caller.
//
// Linking: the heap sampler's operator new/delete must reach the executable as an object file
// (target profile_heap), and the executable carries its frame table (loopbench_add_frame_table).
//
// Threads: every call here is thread-safe; one CPU profile runs at a time. Above 100 Hz it samples
// the thread that started it; at 100 Hz and below every thread of the process, and its total is
// the process's CPU time however many threads are busy (the kernel sends one SIGPROF at a time and
// merges the rest: each sample counts the process's CPU time since the last, given to the stack
// of the thread the signal came to). None may be made from a signal handler.
// Fork: a forked child has not got the parent's timer; its StopCpuProfile lets go of the
// parent's profile and writes nothing. Fork from a program whose other threads may be inside the
// heap sampler (holding its lock) is as unsafe as with any allocator lock.
// Static destruction: the layer's state is never destroyed, so a profile may be stopped or
// written, and allocations sampled, from static destructors and atexit handlers.
// Failures: a call that can fail with a reason returns a std::string, "" on success, otherwise the
// one line to report as it is, in lower case: "write NAME: reason" ("write cpu.pprof: no space left
// on device"). The layer below keeps that shape; only its wrappers of system calls return 0 or an
// errno, which becomes text in one place, ErrnoReason (support/io.h). A refusal with nothing to
// tell (a rate out of range, a profile already running) is a bool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "profile/output/profile_file.h"
#include "profile/sample/phase.h"

namespace profile {

// Where a profile goes: a ProfileFile (profile/output/profile_file.h), opened by name when the
// profile starts and written as its kind of file asks (a regular file replaced whole, a standard
// stream or a pipe written through). A descriptor the caller holds is named /dev/fd/N: it is
// written through at its position, an appending one appended to. Nothing is written before the
// profile is.

// CPU profile rates, in samples per CPU-second. Up to 100 Hz the process's interval timer
// (setitimer) samples, all threads; above, which the interval timer cannot keep (the kernel checks it only at
// its tick, about 250 Hz), the kernel's perf task clock of the thread that starts the profile
// (perf_event_open). Where perf_event_open is denied (a container's seccomp profile, for one),
// a wall-clock timer aimed at that thread (timer_create) samples at the rate asked, its signals
// weighed by the thread's CPU time; only where that cannot be had either does the interval timer
// sample, at 100 Hz, and the profile's period says so.
inline constexpr int kDefaultCpuProfileFrequency = 100;
inline constexpr int kMaxCpuProfileFrequency = 10'000;

// Sets the rate of the CPU profiles started afterwards. False, changing nothing, for a rate
// outside 1 to kMaxCpuProfileFrequency.
bool SetCpuProfileFrequency(int samplesPerSecond);

// Starts sampling this process's CPU time at the set rate (default 100 Hz) on the calling thread
// (SIGPROF is unblocked there); the profile goes into `file` (owned from now on) when stopped.
// Returns false, writing nothing, if a profile is running or `file` is not open; a file that
// `file` created is removed again then.
// If no profiling clock can be set (a sandbox may deny them all), the profile runs without samples
// and is written all the same: sample types, period, time and duration, as readers expect.
// Also maps the executable's frame table: the file may be gone or replaced, or no descriptor
// left, by the time the profile is written.
bool StartCpuProfile(ProfileFile file);

// When the running or last CPU profile was refused the perf clock its rate asked for (another
// clock samples: the wall-clock timer at the rate set, or the interval timer at 100 Hz), or takes
// no samples at all (no profiling timer could be set), one line saying so and why; otherwise "".
// The profile's comment says the same.
std::string CpuProfileRateNote();

// Stops sampling and writes the whole profile (samples/count, cpu/nanoseconds; the period is the
// CPU time one sample stands for, 1e9 / rate nanoseconds, 10 ms at 100 Hz; a comment names the
// clock). A sample is a period of CPU time: where the kernel merged a clock's signals, the
// stack that got the signal counts once per period. The profile holds some 32,800 distinct stacks:
// a sample whose stack is new when they are all taken is counted under the frame
// "(samples dropped: the stack collector was full)", and a comment says how many and how much CPU
// time they were. Returns an empty string on success, otherwise
// the line to report ("write NAME: reason", "close NAME: reason"). Does nothing and
// returns "" when no profile runs. A forked child cannot stop its parent's profile: there it returns an error
// and writes nothing.
// Once a profile has started, SIGPROF from elsewhere (kill, sigqueue) is no sample, and where its
// action was the default (terminate) it is left ignored, also after the stop.
std::string StopCpuProfile();

// Labels every CPU and heap sample taken from now on with phase=`name` (kPhaseLabelKey), until
// the next call; nullptr: no label. Readers then split the profiles by phase (go tool pprof -tags,
// -tagfocus=phase=NAME, -tagignore, -tagroot=phase). `name` is kept as a pointer and read when the
// profiles are written: it must stay valid until then (a string literal). Costs one atomic store,
// nothing per sample that it would not cost without a label.
// Threads and signals: the phase is the process's, not a thread's; a sample taken on any thread
// carries the phase stored last by any thread. Async-signal-safe: may be called from a handler,
// and the calls before a profile starts count as well.
inline void SetPhase(const char* name) {
  // Release, and a fence for the compiler: the work that follows is not moved above the store.
  phase_detail::g_phase.store(name, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Whether a CPU profile runs now (started and not yet stopped, in this process or its parent).
bool CpuProfileRunning();

// Turns allocation sampling on for the rest of the process (one sample per 512 KiB on average).
// Maps the executable's frame table, as StartCpuProfile does. Returns "", or the line to report
// where no allocation can be sampled (a tool such as valgrind replaced operator new and delete);
// the profile's comment then says the same.
std::string StartHeapSampling();

// Writes one snapshot of the sampled allocations (alloc_objects, alloc_space, inuse_objects,
// inuse_space; period space/bytes) into `file`, which is closed. Returns "" on success, otherwise
// the line to report, the file left as ProfileFile::Write says.
std::string WriteHeapProfile(ProfileFile file);

// The calling thread's return addresses, innermost first, without the `skip` innermost frames
// above the caller.
std::vector<uintptr_t> CaptureStack(size_t skip);

// A stack of return addresses as text, one frame a line pair: the function, then "\t" and
// file:line (or object+offset where there is no line), inlined frames marked " (inlined)".
std::string SymbolizedStack(const std::vector<uintptr_t>& returnAddresses);

}  // namespace profile
