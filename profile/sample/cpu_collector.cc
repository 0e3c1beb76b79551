#include "profile/sample/cpu_collector.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>
#include <utility>

#include "profile/sample/hash.h"

namespace profile {
namespace {

template <class T>
std::atomic_ref<T> Atomic(T& word) {
  return std::atomic_ref<T>(word);
}

}  // namespace

size_t StackHash::operator()(const TaggedStack& s) const noexcept {
  return static_cast<size_t>(HashWords(s.stack.data(), s.stack.size(), s.tag));
}

StackCollector::StackCollector(size_t capacity)
    : capacity_(capacity), first_(std::min(capacity, kFirstRegionSlots)), regions_(RegionOf(capacity - 1) + 1) {
  assert(capacity > 0 && "a collector needs at least one slot");
  const size_t fillBytes = (regions_ * sizeof(uint32_t) + 7) & ~size_t{7};
  const size_t usedBytes = (capacity + 63) / 64 * sizeof(uint64_t);
  // Aligned to a page table's reach (2 MiB), so that the first region and the counts and bits
  // before it share one page table. MAP_NORESERVE: only the pages pushes touch count against the
  // system's memory.
  constexpr size_t kTableReach = size_t{2} << 20;
  bytes_ = fillBytes + usedBytes + capacity * sizeof(Slot) + kTableReach;
  mapping_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  auto* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapping_) + kTableReach - 1) & ~(kTableReach - 1));
  fill_ = reinterpret_cast<uint32_t*>(start);
  used_ = reinterpret_cast<uint64_t*>(start + fillBytes);
  slots_ = reinterpret_cast<Slot*>(start + fillBytes + usedBytes);
}

StackCollector::~StackCollector() { munmap(mapping_, bytes_); }

bool StackCollector::Matches(Slot& slot, const uintptr_t* stack, size_t n, uint64_t tag) noexcept {
  if (Atomic(slot.depth).load(std::memory_order_relaxed) != n) return false;
  if (Atomic(slot.tag).load(std::memory_order_relaxed) != tag) return false;
  for (size_t j = 0; j < n; ++j) {
    if (Atomic(slot.pcs[j]).load(std::memory_order_relaxed) != stack[j]) return false;
  }
  return true;
}

bool StackCollector::Push(const uintptr_t* stack, size_t n, uint64_t tag, uint64_t count) noexcept {
  if (n == 0) return true;
  n = std::min(n, kMaxDepth);
  const uint64_t hash = HashWords(stack, n, tag);
  for (size_t r = 0;; ++r) {
    size_t open = regionsOpen_.load(std::memory_order_acquire);
    if (r == open) {
      if (open == regions_) {
        dropped_.fetch_add(count, std::memory_order_relaxed);
        return false;
      }
      // Whoever wins, one more region is open.
      regionsOpen_.compare_exchange_strong(open, open + 1, std::memory_order_acq_rel);
    }
    if (PushInRegion(r, hash, stack, n, tag, count)) return true;
  }
}

bool StackCollector::PushInRegion(size_t r, uint64_t hash, const uintptr_t* stack, size_t n, uint64_t tag,
                                  uint64_t count) noexcept {
  const size_t base = RegionStart(r);
  const size_t size = std::min(first_ << r, capacity_ - base);
  // The last region takes stacks until it is full; the others until half full, and then only
  // count the stacks they hold.
  const bool takesNew = r + 1 == regions_ || Atomic(fill_[r]).load(std::memory_order_relaxed) < size / 2;
  const size_t home = static_cast<size_t>(hash % size);
  const size_t probes = std::min(size, kMaxProbes);
  for (size_t i = 0; i < probes; ++i) {
    const size_t at = base + (home + i) % size;
    Slot& slot = slots_[at];
    // Where a new stack may go, a free slot is claimed first: the first touch of a fresh page is
    // then this write, one page fault, where a load first would fault the zero page in and the
    // write fault again. Elsewhere a free slot ends the search in this region.
    // A busy slot is passed over: the stack may then take a second slot, merged when drained.
    uint32_t state = takesNew ? kFree : Atomic(slot.state).load(std::memory_order_relaxed);
    if (state == kFree && !takesNew) return false;
    if (state == kBusy) continue;
    if (!Atomic(slot.state)
             .compare_exchange_strong(state, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
      // Changed meanwhile; `state` is what the slot holds now.
      if (state == kFree && !takesNew) return false;
      if (state == kBusy ||
          !Atomic(slot.state)
               .compare_exchange_strong(state, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        continue;
      }
    }
    if (state == kReady) {
      const bool same = Matches(slot, stack, n, tag);
      if (same) {
        Atomic(slot.count).store(Atomic(slot.count).load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
      }
      Atomic(slot.state).store(kReady, std::memory_order_release);
      if (same) return true;
      continue;
    }
    for (size_t j = 0; j < n; ++j) Atomic(slot.pcs[j]).store(stack[j], std::memory_order_relaxed);
    Atomic(slot.depth).store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    Atomic(slot.tag).store(tag, std::memory_order_relaxed);
    Atomic(slot.count).store(count, std::memory_order_relaxed);
    // Marked before the slot is published, so that a drain that sees it ready also looks there.
    Atomic(used_[at / 64]).fetch_or(uint64_t{1} << (at % 64), std::memory_order_relaxed);
    Atomic(fill_[r]).fetch_add(1, std::memory_order_relaxed);
    Atomic(slot.state).store(kReady, std::memory_order_release);
    return true;
  }
  return false;
}

size_t StackCollector::Drain(StackCounts& counts) {
  size_t moved = 0;
  // Only the open regions' bits: the rest of the bitmap is pages no push touched.
  const size_t slots = std::min(capacity_, RegionStart(regionsOpen_.load(std::memory_order_acquire)));
  for (size_t word = 0; word * 64 < slots; ++word) {
    for (uint64_t bits = Atomic(used_[word]).load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
      const size_t at = word * 64 + static_cast<size_t>(std::countr_zero(bits));
      Slot& slot = slots_[at];
      uint32_t state = kReady;
      if (!Atomic(slot.state)
               .compare_exchange_strong(state, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        continue;  // free, or a producer holds it: a later drain takes it
      }
      std::vector<uintptr_t> stack(Atomic(slot.depth).load(std::memory_order_relaxed));
      const uint64_t n = Atomic(slot.count).load(std::memory_order_relaxed);
      const uint64_t tag = Atomic(slot.tag).load(std::memory_order_relaxed);
      for (size_t j = 0; j < stack.size(); ++j) stack[j] = Atomic(slot.pcs[j]).load(std::memory_order_relaxed);
      Atomic(slot.state).store(kFree, std::memory_order_release);
      Atomic(fill_[RegionOf(at)]).fetch_sub(1, std::memory_order_relaxed);
      counts[TaggedStack(std::move(stack), tag)] += static_cast<int64_t>(n);
      moved += n;
    }
  }
  return moved;
}

}  // namespace profile
