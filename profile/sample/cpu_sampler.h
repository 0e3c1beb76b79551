// CPU sampler: the SIGPROF handler, and the profiling timer's start and stop (cpu_timer.h). The
// handler unwinds the interrupted stack (unwind/) and pushes it into a StackCollector, counted
// once for every period of CPU time the signal stands for (the timer counts them), tagged with the
// phase and the mode; nothing else. Knows nothing of files, symbols or pprof.
//
// Must not, inside the handler: allocate, take a lock, or call anything above this room.
// Signal safety: the handler is the only code here that runs in a signal handler; none of the
// functions below may be called from one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profile/sample/cpu_collector.h"

namespace profile {

// The collector's slots; about half of them take distinct stacks (its regions but the last fill to
// half), some 32,800. Untouched slots cost address space only.
inline constexpr size_t kCpuSamplerSlots = size_t{1} << 16;

// What sampling gathered from a start to its stop, in periods of CPU time.
struct CpuSamples {
  StackCounts stacks;
  uint64_t dropped = 0;  // periods whose stack was new to a collector with no slot left for it
};
// Where a sample's period of CPU time went, where the clock tells (the perf clock signals in user
// code only, so the periods a signal stands for beyond its own were the kernel's).
enum class CpuMode : uint8_t { kUnknown, kUser, kKernel };

// What the handler pushes with each stack as its collector tag: the phase set when the sample was
// taken (sample/phase.h), and the mode. Decode gives back what Encode took.
struct SampleTag {
  const char* phase = nullptr;
  CpuMode mode = CpuMode::kUnknown;
};
uint64_t EncodeSampleTag(SampleTag t);
SampleTag DecodeSampleTag(uint64_t tag);

// Installs the handler and starts the timer (cpu_timer.h) for a sample every `periodNanos` of CPU
// time, into a collector of `slots` (another number than the last start's makes a new one);
// LastCpuTimer() then says which clock runs and at what period. False, with nothing left
// installed, when sampling is already on or the handler or the timer cannot be set.
bool StartCpuSampling(int64_t periodNanos, size_t slots = kCpuSamplerSlots);

// What the clock's signals cost the running or last profile, as the handler measured it: each
// signal's time (CLOCK_MONOTONIC) from the clock's overflow to the handler's end where the clock
// tells the overflow (the perf clock), else from the handler's start to its end. The kernel's
// return from the handler, and what the interruptions cost the program's caches, are not in it.
struct SamplingCost {
  uint64_t signals = 0;
  uint64_t nanos = 0;
  uint64_t fromOverflow = 0;  // signals measured from the overflow
};
SamplingCost LastSamplingCost();

// Stops the timer, waits until no handler is running, restores the previous SIGPROF action (the
// default one comes back as "ignore") and moves what was sampled into `samples` (null: discards it).
void StopCpuSampling(CpuSamples* samples);

}  // namespace profile
