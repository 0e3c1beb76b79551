// Heap profiler: replaces the global operator new/delete, samples allocations by bytes (one sample
// per 524,288 bytes on average) and tracks sampled objects until freed. A snapshot is written as a
// pprof heap profile (alloc_objects, alloc_space, inuse_objects, inuse_space; space/bytes period).
#pragma once

#include <cstdint>
#include <string>

namespace profile {

struct ProfileData;  // profile/pprof.h

inline constexpr int64_t kHeapSampleRate = 524288;

// Turns sampling on for the rest of the process. Until then the hooks only forward to malloc/free.
void StartHeapSampling();

// Writes one snapshot of the sampled allocations into `fd` (not closed). Returns an empty string
// on success, otherwise the reason the write failed.
std::string WriteHeapProfile(int fd);

// The snapshot WriteHeapProfile encodes: one sample per sampled stack and object size (numeric
// label "bytes"), with estimated alloc_objects, alloc_space, inuse_objects, inuse_space; stack
// addresses are return address - 1.
ProfileData BuildHeapProfile();

}  // namespace profile
