// Heap sampler: the state behind the replacement operator new/delete (heap_hooks.cc), which call
// down into it; it calls them only to probe them when sampling starts. Sampling
// marks allocated bytes as a Poisson process (mean gap HeapSampleInterval() bytes, drawn per
// thread); an allocation that crosses a mark is sampled with its stack and tracked by address
// until freed. Keeps totals per stack and object size; knows nothing of pprof (profile/heap_profile.cc
// writes them).
//
// Must not: allocate through operator new inside the hooks' paths (its own memory is mapped for
// it), or call anything above this room.
// Nothing here is safe in a signal handler. Everything is safe before main and after static
// destruction, and from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "profile/sample/hash.h"

namespace profile {

inline constexpr size_t kHeapMaxFrames = 64;
// Mean bytes between samples.
inline constexpr int64_t kHeapSampleRate = 524288;

// Totals of the sampled allocations of one size made from one stack in one phase (a stack that
// allocates several sizes, or in several phases, has one entry for each).
struct HeapStackStats {
  std::vector<uintptr_t> frames;  // return addresses, innermost first: the caller of operator new
  const char* phase = nullptr;    // the phase (sample/phase.h) at the sampled allocations
  int64_t allocCount = 0;         // sampled allocations, ever
  int64_t allocBytes = 0;
  int64_t freeCount = 0;  // sampled allocations freed since
  int64_t freeBytes = 0;
};

// Turns sampling on for the rest of the process, and learns with one allocation of the calling
// thread whether operator new and delete are the hooks (HeapHooksBypassed).
void EnableHeapSampling();

// Whether the last EnableHeapSampling found that an allocation does not reach the hooks, as where
// a tool replaced operator new and delete (valgrind): nothing is sampled then.
bool HeapHooksBypassed();

// Mean bytes between samples: kHeapSampleRate unless a test changed it; <= 1 samples everything.
int64_t HeapSampleInterval();

// Copies the totals. Holds allocating threads up only for a plain copy of them (the vector is
// built after the lock is dropped).
std::vector<HeapStackStats> SnapshotHeapStacks();

// The byte gaps between samples: exponential with the given mean, from xorshift64*.
class HeapSampleGaps {
 public:
  constexpr explicit HeapSampleGaps(uint64_t seed) : state_(seed | 1) {}
  int64_t Next(int64_t mean);

 private:
  uint64_t state_;
};

// -ln(u) for a normal u in (0, 1], within a few units in the last place. The gaps' draw: libm's log
// would bring its code and tables into the run, a hundred microseconds of page faults.
double NegativeLog(double u);

// Test-only controls.
// Sets the mean gap (<= 1: sample every allocation) and restarts the calling thread's gaps from
// `seed`; other threads pick the mean up at their next sample.
void SetHeapSampleIntervalForTest(int64_t mean, uint64_t seed);
// Forgets every sampled object and every stack's totals.
void ClearHeapSamplesForTest();
// Whether `p` is a tracked sampled object; if so its size and stack.
bool FindSampledObjectForTest(const void* p, int64_t* size, std::vector<uintptr_t>* frames);

namespace heap_detail {

// Read by every hook: the only cost when sampling is off is one load and a branch.
inline constinit std::atomic<bool> g_sampling{false};

// Counting filter over sampled addresses: a zero slot proves that an address being freed was not
// sampled, so delete takes no lock in the common case. A byte a slot, so that a run touches a
// quarter of the pages; changed only under the sampler's lock, and a count that reaches
// kFilterStuck stays there (the slot then always sends delete to the lock).
inline constexpr unsigned kFilterBits = 15;
inline constexpr uint8_t kFilterStuck = 255;
inline constinit std::atomic<uint8_t> g_filter[size_t{1} << kFilterBits];

inline size_t FilterSlot(uintptr_t addr) { return static_cast<size_t>(SpreadAddress(addr) >> (64 - kFilterBits)); }

// Slow path of a sampled allocation; returns the next countdown of the calling thread.
// `returnAddress` is operator new's return address: frames inside the hooks are cut above it.
int64_t SampleAllocation(void* p, size_t size, const void* returnAddress, int64_t countdown);
// Removes `p` from the sampled objects if it is one.
void ForgetSampled(void* p);
// Bytes left until the calling thread's next sample. Starts at 0 so that a thread's first
// allocation goes to the slow path, which seeds the thread's gaps. constinit here too, so that
// the hooks read it without a thread-local initialisation call.
extern constinit thread_local int64_t t_countdown;

}  // namespace heap_detail
}  // namespace profile
