// The heap profile's contents: the sampler's totals, unsampled into estimates of all allocations,
// turned into pprof data at the snapshot. Write time only; allocates.
#pragma once

#include <cmath>
#include <cstdint>

#include "profile/pprof/pprof.h"

namespace profile {

// The heap snapshot: one sample per sampled stack, object size (numeric label "bytes") and phase
// (label kPhaseLabelKey, where one was set at the allocations), with
// estimated alloc_objects, alloc_space, inuse_objects, inuse_space; stack addresses are return
// address - 1. drop_frames names the allocation machinery (operator new, the arena, containers),
// so that readers show the code that allocated as the leaf.
ProfileData BuildHeapProfile();

// Sampled figures back to estimates of all allocations. An object of s bytes is sampled with
// probability 1 - exp(-s / interval); each stack's count and bytes are divided by that
// probability, taking s as the stack's average sampled object size.
struct HeapEstimate {
  int64_t count = 0;
  int64_t bytes = 0;
};

// `interval` <= 1 means every allocation was sampled: the figures are exact already.
inline HeapEstimate UnsampleHeap(int64_t count, int64_t bytes, int64_t interval) {
  if (count <= 0 || bytes <= 0) return {};
  if (interval <= 1) return {count, bytes};
  double average = static_cast<double>(bytes) / static_cast<double>(count);
  double scale = 1 / (1 - std::exp(-average / static_cast<double>(interval)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale),
          static_cast<int64_t>(static_cast<double>(bytes) * scale)};
}

}  // namespace profile
