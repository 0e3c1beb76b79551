// Open-addressing map from object addresses to small values, in memory mapped for it alone so that
// it can live inside the allocation hooks (it never calls operator new or malloc) and leaves the
// program's heap as the program alone would shape it. Linear probing with backward-shift
// erase, so no tombstones build up under the churn of sampled objects coming and going. Not
// thread-safe: callers hold their own lock. Constant-initialisable, and without a destructor on
// purpose: the sampler's map must outlive static destruction.
// Not for signal handlers (it maps memory as it grows).
#pragma once

#include <sys/mman.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "profile/sample/hash.h"

namespace profile {

template <class V>
class HeapAddrMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  constexpr HeapAddrMap() = default;

  // Returns the value stored for `addr`, or nullptr.
  V* Find(uintptr_t addr) {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(addr);; i = (i + 1) & mask_) {
      if (slots_[i].key == addr) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }

  // Stores `value` for `addr` (non-zero); an existing entry is overwritten and its old value
  // returned through `old`. Returns false only when growing the table failed.
  bool Insert(uintptr_t addr, V value, V* old, bool* replaced) {
    *replaced = false;
    if ((size_ + 1) * 2 > capacity() && !Grow()) return false;
    size_t i = Home(addr);
    for (; slots_[i].key != 0; i = (i + 1) & mask_) {
      if (slots_[i].key == addr) {
        *old = slots_[i].value;
        *replaced = true;
        slots_[i].value = value;
        return true;
      }
    }
    slots_[i] = Slot{addr, value};
    ++size_;
    return true;
  }

  // Removes `addr`; returns false if it was not present.
  bool Erase(uintptr_t addr, V* value) {
    if (size_ == 0) return false;
    size_t i = Home(addr);
    for (; slots_[i].key != addr; i = (i + 1) & mask_) {
      if (slots_[i].key == 0) return false;
    }
    *value = slots_[i].value;
    // Pull later members of the probe run back so that every lookup still finds them.
    for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
      size_t home = Home(slots_[j].key);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i].key = 0;
    --size_;
    return true;
  }

  // Drops every entry but keeps the storage.
  void Clear() {
    for (size_t i = 0; i < capacity(); ++i) slots_[i].key = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    uintptr_t key;  // 0: free
    V value;
  };

  size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }

  size_t Home(uintptr_t addr) const { return static_cast<size_t>(SpreadAddress(addr) >> shift_) & mask_; }

  bool Grow() {
    size_t newCap = slots_ == nullptr ? 256 : capacity() * 2;
    // Fresh anonymous pages are zero: every slot starts free.
    void* mapped = mmap(nullptr, newCap * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    auto* fresh = static_cast<Slot*>(mapped);
    Slot* old = slots_;
    size_t oldCap = capacity();
    slots_ = fresh;
    mask_ = newCap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(newCap));
    for (size_t i = 0; i < oldCap; ++i) {
      if (old[i].key == 0) continue;
      size_t j = Home(old[i].key);
      while (slots_[j].key != 0) j = (j + 1) & mask_;
      slots_[j] = old[i];
    }
    if (old != nullptr) munmap(old, oldCap * sizeof(Slot));
    return true;
  }

  Slot* slots_ = nullptr;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace profile
