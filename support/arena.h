// A bump allocator that frees everything at once when it dies. Used for storage whose lifetime is
// one owner's: a graph's blocks and edge lists, a loop graph's loops, one loop-finding run's state.
// Not thread-safe. Memory handed out is not zeroed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

// Called with the space of every chunk of at least kLargeChunk bytes (which starts on a
// kLargeChunkAlign boundary) right after it is allocated; the platform layer may install advice
// there (huge pages). Null: nothing is done.
using ArenaChunkHook = void (*)(void* chunk, size_t bytes);
inline ArenaChunkHook g_arenaLargeChunkHook = nullptr;

class Arena {
 public:
  static constexpr size_t kLargeChunk = size_t(4) << 20;
  static constexpr size_t kLargeChunkAlign = size_t(2) << 20;  // a huge page

  // `firstChunk` sizes the first chunk; later chunks double up to kMaxChunk.
  explicit Arena(size_t firstChunk = 1024) : nextChunk_(firstChunk) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& o) noexcept
      : cur_(std::exchange(o.cur_, nullptr)),
        end_(std::exchange(o.end_, nullptr)),
        chunks_(std::exchange(o.chunks_, nullptr)),
        nextChunk_(o.nextChunk_) {}
  Arena& operator=(Arena&& o) noexcept {
    if (this != &o) {
      Release();
      cur_ = std::exchange(o.cur_, nullptr);
      end_ = std::exchange(o.end_, nullptr);
      chunks_ = std::exchange(o.chunks_, nullptr);
      nextChunk_ = o.nextChunk_;
    }
    return *this;
  }
  ~Arena() { Release(); }

  void* Allocate(size_t bytes, size_t align) {
    uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~uintptr_t(align - 1);
    if (p + bytes > reinterpret_cast<uintptr_t>(end_)) return AllocateSlow(bytes, align);
    cur_ = reinterpret_cast<char*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }

  template <class T>
  T* AllocateArray(size_t n) {
    return static_cast<T*>(Allocate(n * sizeof(T), alignof(T)));
  }

  // Without arguments the object is default-initialised: `T()` would first clear all of it, a
  // slow string store on every call, before its member initialisers run.
  template <class T, class... Args>
  T* New(Args&&... args) {
    void* p = Allocate(sizeof(T), alignof(T));
    if constexpr (sizeof...(Args) == 0) {
      return new (p) T;
    } else {
      return new (p) T(std::forward<Args>(args)...);
    }
  }

 private:
  static constexpr size_t kMaxChunk = size_t(8) << 20;  // large enough for huge pages
  struct Chunk {
    Chunk* next;
  };

  void* AllocateSlow(size_t bytes, size_t align);
  void Release();

  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  size_t nextChunk_;
};
