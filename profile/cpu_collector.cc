/*
 * Passes stacks from concurrent Push calls to a single Drain through a fixed slot array. A slot's
 * state runs kFree, kWriting, kReady and back to kFree, and whoever moves it owns the slot's
 * contents meanwhile. That is why depth and pcs need only relaxed access.
 */
#include "profile/cpu_collector.h"

#include <algorithm>
#include <cassert>

namespace profile {

size_t StackHash::operator()(const std::vector<uintptr_t>& stack) const noexcept {
  // FNV-1a over the words: stacks differ mostly in a few low bits of a few entries.
  uint64_t h = 1469598103934665603ull;
  for (uintptr_t pc : stack) {
    h ^= pc;
    h *= 1099511628211ull;
  }
  // Multiplication carries only upwards, so the high bits are folded into the low ones.
  return static_cast<size_t>(h ^ (h >> 29));
}

StackCollector::StackCollector(size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {
  assert(capacity > 0 && "a collector needs at least one slot");
  scratch_.reserve(kMaxDepth);
}

bool StackCollector::Push(const uintptr_t* stack, size_t n) noexcept {
  if (n == 0) return true;
  n = std::min(n, kMaxDepth);
  // Producers start at different slots so that concurrent pushes rarely contend.
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < capacity_; ++i) {
    // Probing wraps: with capacity 3 and start 4 it tries slots 1, 2, 0.
    Slot& slot = slots_[(start + i) % capacity_];
    uint32_t expected = kFree;
    if (slot.state.load(std::memory_order_relaxed) != kFree ||
        !slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      continue;
    }
    for (size_t j = 0; j < n; ++j) slot.pcs[j].store(stack[j], std::memory_order_relaxed);
    slot.depth.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    // Pairs with Drain's acquire load, which then sees the whole stack and its depth.
    slot.state.store(kReady, std::memory_order_release);
    return true;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

size_t StackCollector::Drain(StackCounts& counts) {
  size_t moved = 0;
  for (size_t i = 0; i < capacity_; ++i) {
    Slot& slot = slots_[i];
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    const uint32_t depth = slot.depth.load(std::memory_order_relaxed);
    scratch_.resize(depth);
    for (uint32_t j = 0; j < depth; ++j) scratch_[j] = slot.pcs[j].load(std::memory_order_relaxed);
    // Must follow the copy: once free, a producer may overwrite the slot.
    slot.state.store(kFree, std::memory_order_release);
    ++counts[scratch_];
    ++moved;
  }
  return moved;
}

}  // namespace profile
