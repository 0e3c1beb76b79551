// Small containers with inline storage that spill into an Arena. They never free: storage they
// outgrow stays in the arena until the arena dies, so they are trivially destructible and cost
// nothing to drop. Elements must be trivially copyable (numbers and pointers).
//
// SmallVec: an insertion-ordered list.
// StableList: an append-only list for long lists. Its storage never moves: segment k holds 2^k
// elements, so an append copies nothing and leaves no outgrown copy behind in the arena.
// SmallSet: a set. Up to kLinearMax elements (or N, when more are inline) it is a plain array
// searched linearly (the common case: a handful of entries); beyond that an open-addressing hash
// table at most half full, so large sets stay linear in their size. Iteration order is unspecified.
// OutOfLineSet: a SmallSet kept in the arena behind one pointer, made on the first insert. For a
// set most owners leave empty: an empty one costs a pointer instead of a SmallSet's room.
// CompactVec, CompactSet: N inline slots and nothing else, for values that leave a marker free
// (non-null pointers, non-negative integers). An unused slot holds the marker; past N values the
// first slot holds a tagged pointer to a SmallVec or SmallSet in the arena that takes them all.
// For the many small lists of a graph or a run: a size and a capacity would cost a word each.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "support/arena.h"

template <class T, uint32_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T> && N >= 1);

 public:
  SmallVec() = default;
  // Inline, data_ points into the object itself: a copy would point into the original.
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](uint32_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(T v, Arena& arena) {
    if (size_ == cap_) Grow(arena);
    data_[size_++] = v;
  }
  // Keeps the capacity.
  void clear() { size_ = 0; }

  template <class F>
  void ForEach(F&& f) const {
    for (const T& v : *this) f(v);
  }

 private:
  void Grow(Arena& arena) {
    T* fresh = arena.AllocateArray<T>(size_t(cap_) * 2);
    std::memcpy(fresh, data_, sizeof(T) * size_);
    data_ = fresh;
    cap_ *= 2;
  }

  // Where the elements are, inline or in the arena: one load per access instead of choosing
  // between the two by the capacity at every access (nodePool's scans do millions a run).
  T* data_ = inline_;
  uint32_t size_ = 0;
  uint32_t cap_ = N;
  T inline_[N];
};

template <class T>
struct SetKey {
  // The value that marks a free hash slot; never a member.
  static constexpr T kEmpty = std::is_pointer_v<T> ? T{} : std::numeric_limits<T>::min();
  static uint64_t Hash(T v) {
    uint64_t x;
    if constexpr (std::is_pointer_v<T>) {
      x = reinterpret_cast<uintptr_t>(v) >> 3;
    } else {
      x = static_cast<uint64_t>(v);
    }
    return x * 0x9E3779B97F4A7C15ull;  // Fibonacci hashing: the caller takes the top bits
  }
};

template <class T, uint32_t N>
class SmallSet {
  static_assert(std::is_trivially_copyable_v<T> && N >= 1);
  static_assert(N <= (uint32_t(1) << 24), "the first hash table's capacity must fit 32 bits");
  using Key = SetKey<T>;

 public:
  static constexpr uint32_t kLinearMax = 16;
  // The largest linear array: an inline array of more than kLinearMax is searched linearly too, so
  // that the capacity alone tells the representations apart.
  static constexpr uint32_t kLinearCap = N > kLinearMax ? N : kLinearMax;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  bool contains(T v) const {
    if (cap_ <= kLinearCap) {
      const T* d = data();
      for (uint32_t i = 0; i < size_; ++i)
        if (d[i] == v) return true;
      return false;
    }
    uint32_t mask = cap_ - 1;
    for (uint32_t i = Slot(v);; i = (i + 1) & mask) {
      if (heap_[i] == v) return true;
      if (heap_[i] == Key::kEmpty) return false;
    }
  }

  // Returns true when v was not yet a member.
  bool insert(T v, Arena& arena) {
    assert(v != Key::kEmpty && "the empty-slot marker cannot be stored");
    if (cap_ == N) {  // the common case: a few members, inline
      for (uint32_t i = 0; i < size_; ++i)
        if (inline_[i] == v) return false;
      if (size_ < N) {
        inline_[size_++] = v;
        return true;
      }
    }
    return InsertSlow(v, arena);
  }

  template <class F>
  void ForEach(F&& f) const {
    if (cap_ <= kLinearCap) {
      const T* d = data();
      for (uint32_t i = 0; i < size_; ++i) f(d[i]);
      return;
    }
    for (uint32_t i = 0; i < cap_; ++i)
      if (heap_[i] != Key::kEmpty) f(heap_[i]);
  }

 private:
  T* data() { return cap_ == N ? inline_ : heap_; }
  const T* data() const { return cap_ == N ? inline_ : heap_; }

  uint32_t Slot(T v) const { return uint32_t(Key::Hash(v) >> (64 - std::countr_zero(cap_))); }

  __attribute__((noinline)) bool InsertSlow(T v, Arena& arena) {
    if (cap_ <= kLinearCap) {
      T* d = data();
      for (uint32_t i = 0; i < size_; ++i)
        if (d[i] == v) return false;
      if (size_ < cap_) {
        d[size_++] = v;
        return true;
      }
      if (cap_ < kLinearCap) {
        uint32_t cap = cap_ * 2 > kLinearCap ? kLinearCap : cap_ * 2;
        T* fresh = arena.AllocateArray<T>(cap);
        std::memcpy(fresh, d, sizeof(T) * size_);
        fresh[size_++] = v;
        heap_ = fresh;
        cap_ = cap;
        return true;
      }
      Rehash(std::bit_ceil(kLinearCap) * 4, arena);
    } else if (2 * (size_ + 1) > cap_) {
      Rehash(cap_ * 2, arena);
    }
    uint32_t mask = cap_ - 1;
    for (uint32_t i = Slot(v);; i = (i + 1) & mask) {
      if (heap_[i] == v) return false;
      if (heap_[i] == Key::kEmpty) {
        heap_[i] = v;
        ++size_;
        return true;
      }
    }
  }

  // Moves every member into a hash table of `cap` slots (a power of two).
  void Rehash(uint32_t cap, Arena& arena) {
    T* table = arena.AllocateArray<T>(cap);
    for (uint32_t i = 0; i < cap; ++i) table[i] = Key::kEmpty;
    uint32_t mask = cap - 1;
    uint32_t shift = 64 - std::countr_zero(cap);
    auto place = [&](T v) {
      uint32_t i = uint32_t(Key::Hash(v) >> shift);
      while (table[i] != Key::kEmpty) i = (i + 1) & mask;
      table[i] = v;
    };
    ForEach(place);
    heap_ = table;
    cap_ = cap;
  }

  uint32_t size_ = 0;
  uint32_t cap_ = N;  // N: inline; up to kLinearCap: array in the arena; above: hash table
  union {
    T inline_[N];
    T* heap_;
  };
};

template <class T, uint32_t N>
class OutOfLineSet {
 public:
  uint32_t size() const { return set_ == nullptr ? 0 : set_->size(); }
  bool empty() const { return size() == 0; }
  bool contains(T v) const { return set_ != nullptr && set_->contains(v); }

  bool insert(T v, Arena& arena) {
    if (set_ == nullptr) set_ = arena.New<SmallSet<T, N>>();
    return set_->insert(v, arena);
  }

  template <class F>
  void ForEach(F&& f) const {
    if (set_ != nullptr) set_->ForEach(f);
  }

 private:
  SmallSet<T, N>* set_ = nullptr;
};

// The free marker and the tag of spilled storage: a value never equals either.
template <class T>
struct CompactKey;

template <class P>
struct CompactKey<P*> {
  static constexpr P* kAbsent = nullptr;
  static bool Valid(P* v) { return v != nullptr && (reinterpret_cast<uintptr_t>(v) & 1) == 0; }
  static bool IsTag(P* v) { return (reinterpret_cast<uintptr_t>(v) & 1) != 0; }
  static P* Tag(void* p) { return reinterpret_cast<P*>(reinterpret_cast<uintptr_t>(p) | 1); }
  static void* Untag(P* v) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(v) & ~uintptr_t(1)); }
};

template <>
struct CompactKey<int64_t> {
  static constexpr int64_t kAbsent = -1;
  static bool Valid(int64_t v) { return v >= 0; }
  static bool IsTag(int64_t v) { return v < -1; }
  // A non-null address is below 2^63, so its complement is -2 or less.
  static int64_t Tag(void* p) { return ~static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }
  static void* Untag(int64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(~v)); }
};

template <class T, uint32_t N, class Spilled>
class CompactBase {
  static_assert(N >= 1);

 public:
  CompactBase() {
    for (T& s : slots_) s = Key::kAbsent;
  }
  uint32_t size() const { return spilled() ? full()->size() : InlineSize(); }
  bool empty() const { return slots_[0] == Key::kAbsent; }
  // size() > n without counting the inline slots when they cannot hold more than n.
  bool SizeAbove(uint32_t n) const { return n >= N ? spilled() && full()->size() > n : size() > n; }

  // f on each value, in order for a list; one test for the spill, then the slots without end().
  template <class F>
  void ForEach(F&& f) const {
    if (spilled()) return full()->ForEach(f);
    for (T s : slots_) {
      if (s == Key::kAbsent) return;
      f(s);
    }
  }

 protected:
  using Key = CompactKey<T>;

  bool spilled() const { return Key::IsTag(slots_[0]); }
  Spilled* full() const { return static_cast<Spilled*>(Key::Untag(slots_[0])); }
  // Inline values fill the slots in order.
  uint32_t InlineSize() const {
    uint32_t n = 0;
    while (n < N && slots_[n] != Key::kAbsent) ++n;
    return n;
  }
  // Puts v in the first free slot; false when all are taken.
  bool AddInline(T v) {
    assert(Key::Valid(v) && "the marker and tagged values cannot be stored");
    for (T& s : slots_) {
      if (s == Key::kAbsent) {
        s = v;
        return true;
      }
    }
    return false;
  }
  // Moves the full inline slots into a container in the arena, which takes every value from now on.
  template <class Add>
  Spilled* Spill(Arena& arena, Add add) {
    auto* spill = arena.New<Spilled>();
    for (T s : slots_) add(*spill, s);
    slots_[0] = Key::Tag(spill);
    return spill;
  }

  T slots_[N];
};

template <class T, uint32_t N>
class CompactVec : public CompactBase<T, N, SmallVec<T, 2 * N>> {
 public:
  const T* begin() const { return this->spilled() ? this->full()->begin() : this->slots_; }
  const T* end() const { return this->spilled() ? this->full()->end() : this->slots_ + this->InlineSize(); }

  void push_back(T v, Arena& arena) {
    if (!this->spilled()) {
      if (this->AddInline(v)) return;
      this->Spill(arena, [&](SmallVec<T, 2 * N>& to, T s) { to.push_back(s, arena); });
    }
    this->full()->push_back(v, arena);
  }
};

template <class T, uint32_t N>
class CompactSet : public CompactBase<T, N, SmallSet<T, 2 * N>> {
 public:
  bool contains(T v) const {
    if (this->spilled()) return this->full()->contains(v);
    for (T s : this->slots_) {
      if (s == CompactKey<T>::kAbsent) return false;
      if (s == v) return true;
    }
    return false;
  }

  // Returns true when v was not yet a member.
  bool insert(T v, Arena& arena) {
    if (!this->spilled()) {
      for (T s : this->slots_)
        if (s == v) return false;
      if (this->AddInline(v)) return true;
      this->Spill(arena, [&](SmallSet<T, 2 * N>& to, T s) { to.insert(s, arena); });
    }
    return this->full()->insert(v, arena);
  }
};

template <class T>
class StableList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  class Iterator {
   public:
    Iterator(const StableList* list, uint32_t i) : list_(list), i_(i) {}
    const T& operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const StableList* list_;
    uint32_t i_;
  };

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](uint32_t i) const {
    const uint32_t k = Segment(i);
    return segments_[k][i + 1 - (uint32_t(1) << k)];
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  void push_back(T v, Arena& arena) {
    const uint32_t k = Segment(size_);
    const uint32_t at = size_ + 1 - (uint32_t(1) << k);
    if (at == 0) segments_[k] = arena.AllocateArray<T>(size_t(1) << k);
    segments_[k][at] = v;
    ++size_;
  }

 private:
  // Element i lives in segment k with 2^k - 1 <= i < 2^(k+1) - 1.
  static uint32_t Segment(uint32_t i) { return uint32_t(std::bit_width(i + 1)) - 1; }

  uint32_t size_ = 0;
  T* segments_[32];  // only the first Segment(size_ - 1) + 1 are set
};
