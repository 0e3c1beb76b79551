// libFuzzer target: the loop finder over arbitrary graphs.
//
// Input: a graph in the byte format of fuzz/loop_check.h (up to kMaxBlocks blocks, any edges:
// self edges, repeated edges, unreachable parts, irreducible regions). Each input is run through
// FindHavlakLoops and checked by CheckLoops: blocks in at most one loop and never an unreachable
// one, headers among their own blocks, parents appended after their inner loops, the same loops on
// a second run, and the same loops as the reference finder. Any failure is printed and aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz/loop_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string failure = CheckLoops(DecodeGraph(data, size));
  if (!failure.empty()) {
    std::fprintf(stderr, "loop check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
