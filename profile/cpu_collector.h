// Hand-off of sampled stacks from a signal handler to a writer thread, and merging of identical
// stacks into counts. Knows nothing of signals, timers or pprof.
//
// Signal safety: Push() and Dropped() are async-signal-safe (lock-free atomics only, no
// allocation). Everything else allocates and runs on a normal thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace profile {

struct StackHash {
  size_t operator()(const std::vector<uintptr_t>& stack) const noexcept;
};

// Stack (innermost first, as pushed) -> number of times it was pushed.
using StackCounts = std::unordered_map<std::vector<uintptr_t>, int64_t, StackHash>;

// A fixed set of slots, each holding one stack and a state flag. Any number of producers may
// push concurrently; one consumer drains. A push never waits: when no slot is free the sample is
// dropped and counted.
class StackCollector {
 public:
  static constexpr size_t kMaxDepth = 64;

  explicit StackCollector(size_t capacity);
  StackCollector(const StackCollector&) = delete;
  StackCollector& operator=(const StackCollector&) = delete;

  // Stores the innermost kMaxDepth addresses of `stack`. Returns false (and counts a drop) when
  // every slot is taken. Ignores an empty stack. Cost: one slot copy, O(capacity) probes if full.
  bool Push(const uintptr_t* stack, size_t n) noexcept;

  // Moves every completed stack into `counts` and frees its slot. Returns how many it moved.
  // One consumer at a time.
  size_t Drain(StackCounts& counts);

  uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  enum : uint32_t { kFree, kWriting, kReady };
  struct Slot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<uint32_t> depth{0};
    std::atomic<uintptr_t> pcs[kMaxDepth];
  };
  static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
                "a signal handler may only touch lock-free atomics");

  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> dropped_{0};
  std::vector<uintptr_t> scratch_;
};

}  // namespace profile
