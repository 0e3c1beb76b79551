// Checks the heap profile's estimates against exact totals on the benchmark's own run up to the
// snapshot: the same hooks count every allocation exactly while they sample. Exit status 0 when
// alloc_space and inuse_space are within 10 % and alloc_objects within 15 %.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "main/run.h"
#include "profile/profile.h"
#include "profile/profile_data.h"
#include "profile/sample/heap_sampler.h"
#include "profile/pprof/pprof.h"

int main() {
  profile::StartExactHeapCounting();
  profile::StartHeapSampling();
  int64_t sums[4] = {0, 0, 0, 0};  // alloc_objects, alloc_space, inuse_objects, inuse_space
  profile::ExactHeapTotals exact;
  {
    Benchmark b;
    RunUntilKept(b);
    exact = profile::GetExactHeapTotals();
    profile::StopExactHeapCounting();
    profile::ProfileData data = profile::BuildHeapProfile();
    for (const profile::Sample& s : data.samples)
      for (int i = 0; i < 4; ++i) sums[i] += s.values[i];
  }
  struct Row {
    const char* name;
    int64_t estimate, exact;
    double bound;
  };
  const Row rows[] = {{"alloc_objects", sums[0], exact.allocCount, 0.15},
                      {"alloc_space", sums[1], exact.allocBytes, 0.10},
                      {"inuse_objects", sums[2], exact.liveCount, -1},
                      {"inuse_space", sums[3], exact.liveBytes, 0.10}};
  bool ok = true;
  for (const Row& r : rows) {
    double ratio = r.exact > 0 ? static_cast<double>(r.estimate) / static_cast<double>(r.exact) : 0;
    bool pass = r.bound < 0 || std::fabs(ratio - 1) <= r.bound;
    ok = ok && pass;
    std::printf("%-14s estimate %12" PRId64 "  exact %12" PRId64 "  ratio %.3f%s\n", r.name, r.estimate, r.exact,
                ratio, r.bound < 0 ? "  (not bounded)" : pass ? "" : "  OUT OF BOUNDS");
  }
  return ok ? 0 : 1;
}
