#include "support/arena.h"

#include <algorithm>

void* Arena::AllocateSlow(size_t bytes, size_t align) {
  size_t size = std::max(nextChunk_, sizeof(Chunk) + bytes + align);
  // An oversized request gets a chunk of its own and leaves the growth schedule alone.
  if (size == nextChunk_) nextChunk_ = std::min(nextChunk_ * 2, kMaxChunk);
  // A large chunk's space starts on a huge-page boundary: otherwise where the heap's random start
  // puts it decides how much of it huge pages can back, and a run's page faults vary by a quarter.
  // The head before the boundary is never touched, so it costs address space only; an aligned
  // operator new would leave gaps that later runs' chunks do not fit back into.
  const bool large = size >= kLargeChunk;
  const size_t allocated = large ? sizeof(Chunk) + kLargeChunkAlign + size : size;
  // Through operator new, so that the heap profiler sees the memory.
  auto* chunk = static_cast<Chunk*>(::operator new(allocated));
  chunk->next = chunks_;
  chunks_ = chunk;
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + allocated;
  if (large) {
    cur_ =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(cur_) + kLargeChunkAlign - 1) & ~(kLargeChunkAlign - 1));
    end_ = cur_ + size;
    if (g_arenaLargeChunkHook != nullptr) g_arenaLargeChunkHook(cur_, size);
  }
  return Allocate(bytes, align);
}

void Arena::Release() {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    ::operator delete(c);
    c = next;
  }
  chunks_ = nullptr;
  cur_ = end_ = nullptr;
}
