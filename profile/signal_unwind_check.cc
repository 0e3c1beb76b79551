// Checks that the CPU profiler's frame-pointer walk gives exactly the stacks libgcc's unwinder
// gives. A program of its own: below a test framework's frames, built without frame pointers, the
// walk never answers. Exit status 0 when the walk answered at least ten samples and every one
// matched.
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "profile/profile.h"
#include "profile/sample/cpu_sampler.h"

namespace {

volatile double sink;

int64_t CpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Recursion, so that stacks have depth; noinline and the work after each call keep the frames.
__attribute__((noinline)) double Burn(int depth, int64_t until) {
  if (depth > 0) {
    double x = Burn(depth - 1, until);
    sink = x;
    return x + 1;
  }
  double x = 1.0;
  while (CpuNanos() < until) {
    for (int i = 0; i < 100'000; ++i) x = x * 1.0000001 + 1e-9;
  }
  return x;
}

}  // namespace

int main() {
#if defined(__SANITIZE_THREAD__)
  std::puts("skipped: ThreadSanitizer runs the handler late, from frames that are gone");
  return 0;
#endif
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 2;
  profile::CompareSignalUnwindsForTest(true);
  if (!profile::StartCpuProfile(fileno(file))) return 2;
  sink = Burn(20, CpuNanos() + 300'000'000);
  if (!profile::StopCpuProfile().empty()) return 2;
  const profile::SignalUnwindCounts counts = profile::SignalUnwindCountsForTest();
  std::printf("samples walked by frame pointer: %llu, unlike the unwinder's: %llu\n",
              static_cast<unsigned long long>(counts.fast), static_cast<unsigned long long>(counts.mismatched));
  std::fclose(file);
  return counts.fast >= 10 && counts.mismatched == 0 ? 0 : 1;
}
