// The sampling tables' hashes: one for a stack of words, one that spreads a heap address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace profile {

// FNV-1a over the words: stacks differ mostly in a few low bits of a few entries. Callers take it
// modulo their table's size. Safe in a signal handler.
inline uint64_t HashWords(const uintptr_t* words, size_t n, uint64_t tag) {
  uint64_t h = (1469598103934665603ull ^ tag) * 1099511628211ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= words[i];
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

// Heap addresses share their low bits; the multiply spreads them into the top bits, which the
// caller takes.
inline uint64_t SpreadAddress(uintptr_t addr) { return (addr >> 4) * 0x9E3779B97F4A7C15ull; }

}  // namespace profile
