#include "support/arena.h"

#include <algorithm>

void* Arena::AllocateSlow(size_t bytes, size_t align) {
  size_t size = std::max(nextChunk_, sizeof(Chunk) + bytes + align);
  // Through operator new, so that the heap profiler sees the memory.
  auto* chunk = static_cast<Chunk*>(::operator new(size));
  if (size >= kLargeChunk && arenaLargeChunkHook != nullptr) arenaLargeChunkHook(chunk, size);
  chunk->next = chunks_;
  chunks_ = chunk;
  // An oversized request gets a chunk of its own and leaves the growth schedule alone.
  if (size == nextChunk_) nextChunk_ = std::min(nextChunk_ * 2, kMaxChunk);
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + size;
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
