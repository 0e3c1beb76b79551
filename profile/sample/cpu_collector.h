// Hand-off of sampled stacks from a signal handler to the thread that writes the profile, and
// merging of identical stacks into counts. Knows nothing of signals, timers or pprof; calls
// nothing outside itself.
//
// Signal safety: Push() is async-signal-safe (lock-free atomics only, no allocation). Everything
// else allocates and runs on a normal thread.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace profile {

// A stack (innermost first, as pushed) and the tag pushed with it: a word the collector only
// compares, which the pusher gives a meaning (the sampler: the sample's labels).
struct TaggedStack {
  std::vector<uintptr_t> stack;
  uint64_t tag = 0;

  TaggedStack(std::vector<uintptr_t> s, uint64_t t = 0) : stack(std::move(s)), tag(t) {}  // NOLINT: implicit
  TaggedStack(std::initializer_list<uintptr_t> s) : stack(s) {}
  bool operator==(const TaggedStack&) const = default;
};

struct StackHash {
  size_t operator()(const TaggedStack& s) const noexcept;
};

// Stack and tag -> number of times they were pushed together.
using StackCounts = std::unordered_map<TaggedStack, int64_t, StackHash>;

// A fixed table of slots, each holding one distinct stack and how often it was pushed, so that a
// profile of any length needs only as many slots as it has distinct stacks. Any number of
// producers may push concurrently; one consumer drains. A push never waits: when no slot is free
// for a new stack the sample is dropped, and counted as dropped.
//
// The slots are anonymous memory the kernel supplies on first touch, in regions filled one after
// another, each twice the size of the one before (kFirstRegionSlots first): a new stack goes to
// the first region less than half full, and a region opens only when those before it are. A short
// profile so touches a few pages at the table's start, not pages scattered over the whole table,
// each of which may need a page table of its own (on a virtual machine 35 to 120 us a first
// touch, against about 20 for a page near others), and a push looks in at most a few regions.
class StackCollector {
 public:
  static constexpr size_t kMaxDepth = 64;

  explicit StackCollector(size_t capacity);  // throws std::bad_alloc
  ~StackCollector();
  StackCollector(const StackCollector&) = delete;
  StackCollector& operator=(const StackCollector&) = delete;

  static constexpr size_t kFirstRegionSlots = 64;

  // Counts the innermost kMaxDepth addresses of `stack` with `tag`, `count` times: the same stack
  // with another tag is counted apart. Returns false, adding `count` to the dropped ones, when the
  // pair is new and no slot is free for it. Ignores an empty stack. Cost: a hash, a slot compare, at
  // most kMaxProbes probes in each open region.
  bool Push(const uintptr_t* stack, size_t n, uint64_t tag = 0, uint64_t count = 1) noexcept;

  // Adds every stored stack's count to `counts` and frees its slot. Returns the number of
  // samples it moved. One consumer at a time.
  size_t Drain(StackCounts& counts);

  // The samples pushes dropped since the last call, which starts the count again.
  uint64_t TakeDropped() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  // kBusy: one thread owns the slot (writing, comparing or draining it).
  enum : uint32_t { kFree, kBusy, kReady };
  // Plain words, accessed through std::atomic_ref: the zero pages of a fresh mapping are valid
  // free slots without being written.
  struct Slot {
    uint32_t state;
    uint32_t depth;
    uint64_t count;
    uint64_t tag;
    uintptr_t pcs[kMaxDepth];
  };
  static_assert(std::atomic_ref<uintptr_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free &&
                    std::atomic_ref<uint64_t>::is_always_lock_free,
                "a signal handler may only touch lock-free atomics");
  static constexpr size_t kMaxProbes = 256;

  static bool Matches(Slot& slot, const uintptr_t* stack, size_t n, uint64_t tag) noexcept;
  // Counts the stack in region `r` if it is there or the region takes it.
  bool PushInRegion(size_t r, uint64_t hash, const uintptr_t* stack, size_t n, uint64_t tag, uint64_t count) noexcept;
  // Region r's first slot; the region holding slot `at`.
  size_t RegionStart(size_t r) const { return first_ * ((size_t{1} << r) - 1); }
  size_t RegionOf(size_t at) const { return static_cast<size_t>(std::bit_width(at / first_ + 1)) - 1; }

  const size_t capacity_;
  const size_t first_;  // kFirstRegionSlots, or the capacity if smaller
  const size_t regions_;
  std::atomic<size_t> regionsOpen_{1};
  std::atomic<uint64_t> dropped_{0};
  void* mapping_;
  size_t bytes_;
  // In the mapping's first pages, before the slots: taken slots per region (a count that drains
  // lower again) and a bit per slot, set once the slot was taken and never cleared, so that a drain
  // reads only the slots pushes took and never a page no push touched.
  uint32_t* fill_;
  uint64_t* used_;
  Slot* slots_;
};

}  // namespace profile
