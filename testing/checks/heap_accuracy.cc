// Checks the heap profile's estimates against exact totals on the benchmark's own run up to the
// snapshot. The run is deterministic: a first pass samples as the program does, a second samples
// every allocation, which makes the profile's sums exact. Exit status 0 when alloc_space and
// inuse_space are within 10 % and alloc_objects within 15 %.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "profile/heap_profile.h"
#include "profile/pprof/pprof.h"
#include "profile/profile.h"
#include "profile/sample/heap_sampler.h"
#include "workload/run.h"

namespace {

struct Sums {
  int64_t values[4] = {0, 0, 0, 0};  // alloc_objects, alloc_space, inuse_objects, inuse_space
};

// The profile's sums at the point where the program takes its snapshot.
Sums RunToSnapshot() {
  Sums sums;
  Benchmark b;
  RunUntilKept(b);
  for (const profile::Sample& s : profile::BuildHeapProfile().samples)
    for (int i = 0; i < 4; ++i) sums.values[i] += s.values[i];
  return sums;
}

}  // namespace

int main() {
  profile::StartHeapSampling();
  const Sums estimate = RunToSnapshot();
  profile::ClearHeapSamplesForTest();
  profile::SetHeapSampleIntervalForTest(1, 1);
  const Sums exact = RunToSnapshot();
  struct Row {
    const char* name;
    double bound;  // < 0: not bounded
  };
  const Row rows[] = {{"alloc_objects", 0.15}, {"alloc_space", 0.10}, {"inuse_objects", -1}, {"inuse_space", 0.10}};
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const Row& r = rows[i];
    const int64_t e = estimate.values[i], x = exact.values[i];
    double ratio = x > 0 ? static_cast<double>(e) / static_cast<double>(x) : 0;
    bool pass = r.bound < 0 || std::fabs(ratio - 1) <= r.bound;
    ok = ok && pass;
    std::printf("%-14s estimate %12" PRId64 "  exact %12" PRId64 "  ratio %.3f%s\n", r.name, e, x, ratio,
                r.bound < 0 ? "  (not bounded)"
                : pass      ? ""
                            : "  OUT OF BOUNDS");
  }
  return ok ? 0 : 1;
}
