// The heap profile: the sampler's totals unsampled into estimates of all allocations.
#include <ctime>

#include "profile/frame_table_setup.h"
#include "profile/heap_profile.h"
#include "profile/profile.h"
#include "profile/sample/heap_sampler.h"
#include "support/clock.h"

namespace profile {

namespace {

// Allocation machinery: operator new, the standard allocator and vector's growth, support/'s arena
// and its containers. pprof drops a matching frame and every frame past it towards the leaf, so
// that a flat view (-top) names the code that asked for the memory instead of the arena's slow
// path and operator new; values are untouched. Names as pprof shows them: no template arguments.
constexpr char kAllocationFrames[] =
    "operator new.*"
    "|Arena::.*"
    "|(SmallVec|SmallSet|StableList)::.*"
    "|(std|__gnu_cxx)::(__new_allocator|new_allocator|allocator|allocator_traits)::.*"
    "|std::(_Vector_base|vector)::.*";

// The profile's comment and the start's line where the allocation hooks do not run.
constexpr char kHooksBypassed[] =
    "heap profile: no samples (operator new and delete are not this program's own: "
    "a tool such as valgrind replaced them)";

}  // namespace

std::string StartHeapSampling() {
  PrepareFrameTable();
  EnableHeapSampling();
  return HeapHooksBypassed() ? kHooksBypassed : "";
}

ProfileData BuildHeapProfile() {
  int64_t interval = HeapSampleInterval();
  ProfileData data;
  data.sampleTypes = {
      {"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  data.periodType = {"space", "bytes"};
  data.period = interval > 1 ? interval : 1;
  data.dropFrames = kAllocationFrames;
  if (HeapHooksBypassed()) data.comments.emplace_back(kHooksBypassed);
  data.timeNanos = ClockNanos(CLOCK_REALTIME);

  for (const HeapStackStats& s : SnapshotHeapStacks()) {
    if (s.allocCount == 0) continue;
    HeapEstimate alloc = UnsampleHeap(s.allocCount, s.allocBytes, interval);
    HeapEstimate inuse = UnsampleHeap(s.allocCount - s.freeCount, s.allocBytes - s.freeBytes, interval);
    Sample sample;
    sample.stack.reserve(s.frames.size());
    // Return addresses point after the call; minus one lands on the calling line.
    for (uintptr_t ra : s.frames) sample.stack.push_back(ra - 1);
    sample.values = {alloc.count, alloc.bytes, inuse.count, inuse.bytes};
    sample.labels.push_back({"bytes", s.allocBytes / s.allocCount});
    if (s.phase != nullptr) sample.strLabels.push_back({kPhaseLabelKey, s.phase});
    data.samples.push_back(std::move(sample));
  }
  return data;
}

std::string WriteHeapProfile(ProfileFile file) { return file.Write(EncodeProfile(BuildHeapProfile())); }

}  // namespace profile
