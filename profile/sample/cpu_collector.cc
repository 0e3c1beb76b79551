#include "profile/sample/cpu_collector.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

namespace profile {
namespace {

template <class T>
std::atomic_ref<T> Atomic(T& word) {
  return std::atomic_ref<T>(word);
}

uint64_t HashWords(const uintptr_t* words, size_t n) {
  // FNV-1a over the words: stacks differ mostly in a few low bits of a few entries.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= words[i];
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

}  // namespace

size_t StackHash::operator()(const std::vector<uintptr_t>& stack) const noexcept {
  return static_cast<size_t>(HashWords(stack.data(), stack.size()));
}

StackCollector::StackCollector(size_t capacity) : capacity_(capacity) {
  assert(capacity > 0 && "a collector needs at least one slot");
  const size_t words = (capacity + 63) / 64;
  bytes_ = capacity * sizeof(Slot) + words * sizeof(uint64_t);
  // MAP_NORESERVE: only the pages pushes touch count against the system's memory.
  void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  slots_ = static_cast<Slot*>(p);
  used_ = reinterpret_cast<uint64_t*>(slots_ + capacity);  // Slot is 8-byte aligned
}

StackCollector::~StackCollector() { munmap(slots_, bytes_); }

bool StackCollector::Matches(Slot& slot, const uintptr_t* stack, size_t n) noexcept {
  if (Atomic(slot.depth).load(std::memory_order_relaxed) != n) return false;
  for (size_t j = 0; j < n; ++j) {
    if (Atomic(slot.pcs[j]).load(std::memory_order_relaxed) != stack[j]) return false;
  }
  return true;
}

bool StackCollector::Push(const uintptr_t* stack, size_t n) noexcept {
  if (n == 0) return true;
  n = std::min(n, kMaxDepth);
  const size_t home = static_cast<size_t>(HashWords(stack, n) % capacity_);
  const size_t probes = std::min(capacity_, kMaxProbes);
  for (size_t i = 0; i < probes; ++i) {
    const size_t at = (home + i) % capacity_;
    Slot& slot = slots_[at];
    // Claimed free first: the first touch of a fresh page is then this write, one page fault, where
    // a load first would fault the zero page in and the write fault again.
    uint32_t state = kFree;
    if (!Atomic(slot.state)
             .compare_exchange_strong(state, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
      // A busy slot is passed over: the stack may then take a second slot, merged when drained.
      if (state == kBusy ||
          !Atomic(slot.state)
               .compare_exchange_strong(state, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        continue;
      }
    }
    if (state == kReady) {
      const bool same = Matches(slot, stack, n);
      if (same)
        Atomic(slot.count).store(Atomic(slot.count).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      Atomic(slot.state).store(kReady, std::memory_order_release);
      if (same) return true;
      continue;
    }
    for (size_t j = 0; j < n; ++j) Atomic(slot.pcs[j]).store(stack[j], std::memory_order_relaxed);
    Atomic(slot.depth).store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    Atomic(slot.count).store(1, std::memory_order_relaxed);
    // Marked before the slot is published, so that a drain that sees it ready also looks there.
    Atomic(used_[at / 64]).fetch_or(uint64_t{1} << (at % 64), std::memory_order_relaxed);
    Atomic(slot.state).store(kReady, std::memory_order_release);
    return true;
  }
  return false;
}

size_t StackCollector::Drain(StackCounts& counts) {
  size_t moved = 0;
  for (size_t word = 0; word * 64 < capacity_; ++word) {
    for (uint64_t bits = Atomic(used_[word]).load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
      Slot& slot = slots_[word * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
      uint32_t state = kReady;
      if (!Atomic(slot.state)
               .compare_exchange_strong(state, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        continue;  // free, or a producer holds it: a later drain takes it
      }
      std::vector<uintptr_t> stack(Atomic(slot.depth).load(std::memory_order_relaxed));
      const uint64_t n = Atomic(slot.count).load(std::memory_order_relaxed);
      for (size_t j = 0; j < stack.size(); ++j) stack[j] = Atomic(slot.pcs[j]).load(std::memory_order_relaxed);
      Atomic(slot.state).store(kFree, std::memory_order_release);
      counts[std::move(stack)] += static_cast<int64_t>(n);
      moved += n;
    }
  }
  return moved;
}

}  // namespace profile
