/*
 * Copies each merged stack and its count into a pprof sample, then sorts the samples once all are
 * in.
 */
#include "profile/cpu_profile_data.h"

#include <algorithm>

namespace profile {

ProfileData CpuProfileData(const StackCounts& counts, int64_t timeNanos, int64_t durationNanos) {
  ProfileData data;
  data.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  data.periodType = {"cpu", "nanoseconds"};
  data.period = kCpuPeriodNanos;
  data.timeNanos = timeNanos;
  data.durationNanos = durationNanos;
  data.samples.reserve(counts.size());
  for (const auto& [stack, n] : counts) {
    Sample s;
    s.stack.reserve(stack.size());
    // Only the leaf is an exact PC and stays as it is: {0x500, 0x400, 0x300} becomes {0x500,
    // 0x3ff, 0x2ff}.
    for (size_t i = 0; i < stack.size(); ++i) s.stack.push_back(i == 0 ? stack[i] : stack[i] - 1);
    s.values = {n, n * kCpuPeriodNanos};
    data.samples.push_back(std::move(s));
  }
  // Compares the adjusted addresses lexicographically from the leaf, so {0x200} precedes {0x500,
  // 0x3ff}.
  std::sort(data.samples.begin(), data.samples.end(),
            [](const Sample& a, const Sample& b) { return a.stack < b.stack; });
  return data;
}

}  // namespace profile
