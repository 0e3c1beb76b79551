// Checks one run of the loop finder over a graph: the structural rules every result must keep, a
// second run's equality, and agreement with the reference finder (fuzz/reference_loops.h). Shared
// by the libFuzzer target and the unit test that replays the seed corpus and random graphs.
//
// Graph input bytes (missing bytes read as zero):
//   bytes 0-1  block count - 1, little-endian, modulo kSmallBlocks, or with the large flag modulo
//              kMaxBlocks (the loop finder collects a loop body in quadratic time, so large graphs
//              are kept to a share of the inputs)
//   byte 2     flags: 1 a chain 0->1->...->last before the edges below, 4 the same chain after
//              them, 2 short edges, 8 large
//   then edge records in creation order: 4 bytes (from, to: 16 bits each, modulo the block count),
//   or with short edges 3 bytes (from: 16 bits; to = from + a signed byte, wrapping)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/reference_loops.h"

inline constexpr int64_t kSmallBlocks = 256;
inline constexpr int64_t kMaxBlocks = 4096;

struct GraphInput {
  int64_t blocks = 0;
  EdgeList edges;
};

GraphInput DecodeGraph(const uint8_t* data, size_t size);

// Empty when the loop finder's result on `graph` passes every check; otherwise what failed first.
std::string CheckLoops(const GraphInput& graph);
