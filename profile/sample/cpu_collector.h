// Hand-off of sampled stacks from a signal handler to the thread that writes the profile, and
// merging of identical stacks into counts. Knows nothing of signals, timers or pprof; calls
// nothing outside itself.
//
// Signal safety: Push() is async-signal-safe (lock-free atomics only, no allocation). Everything
// else allocates and runs on a normal thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace profile {

struct StackHash {
  size_t operator()(const std::vector<uintptr_t>& stack) const noexcept;
};

// Stack (innermost first, as pushed) -> number of times it was pushed.
using StackCounts = std::unordered_map<std::vector<uintptr_t>, int64_t, StackHash>;

// A fixed table of slots, each holding one distinct stack and how often it was pushed, so that a
// profile of any length needs only as many slots as it has distinct stacks. Any number of
// producers may push concurrently; one consumer drains. A push never waits: when no slot is free
// for a new stack the sample is dropped.
//
// The slots are anonymous memory the kernel supplies on first touch: a short profile uses a few
// pages of a large table.
class StackCollector {
 public:
  static constexpr size_t kMaxDepth = 64;

  explicit StackCollector(size_t capacity);  // throws std::bad_alloc
  ~StackCollector();
  StackCollector(const StackCollector&) = delete;
  StackCollector& operator=(const StackCollector&) = delete;

  // Counts the innermost kMaxDepth addresses of `stack`. Returns false when the stack is new and
  // no slot is free for it. Ignores an empty stack. Cost: a hash, a slot
  // compare, at most kMaxProbes probes.
  bool Push(const uintptr_t* stack, size_t n) noexcept;

  // Adds every stored stack's count to `counts` and frees its slot. Returns the number of
  // samples it moved. One consumer at a time.
  size_t Drain(StackCounts& counts);

 private:
  // kBusy: one thread owns the slot (writing, comparing or draining it).
  enum : uint32_t { kFree, kBusy, kReady };
  // Plain words, accessed through std::atomic_ref: the zero pages of a fresh mapping are valid
  // free slots without being written.
  struct Slot {
    uint32_t state;
    uint32_t depth;
    uint64_t count;
    uintptr_t pcs[kMaxDepth];
  };
  static_assert(std::atomic_ref<uintptr_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free &&
                    std::atomic_ref<uint64_t>::is_always_lock_free,
                "a signal handler may only touch lock-free atomics");
  static constexpr size_t kMaxProbes = 256;

  static bool Matches(Slot& slot, const uintptr_t* stack, size_t n) noexcept;

  const size_t capacity_;
  Slot* slots_;
  // A bit per slot, set once the slot was taken and never cleared: a drain reads these words and
  // the slots they name, never a page no push touched (a first touch costs a page fault).
  uint64_t* used_;
  size_t bytes_;
};

}  // namespace profile
