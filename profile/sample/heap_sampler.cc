#include "profile/sample/heap_sampler.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "profile/sample/heap_addr_map.h"
#include "profile/sample/phase.h"
#include "profile/unwind/unwind.h"

namespace profile {
namespace {

using heap_detail::FilterSlot;
using heap_detail::g_filter;

// One distinct stack, object size and phase. Keeping sizes apart makes unsampling by the average size
// exact for each record, where a stack that allocates many sizes (a growing buffer, an arena's
// doubling chunks) would otherwise be estimated from a misleading average. Kept for the life of the
// process (tests aside), in the record pool below.
struct StackRecord {
  StackRecord* nextInBucket;
  StackRecord* nextInAll;
  uint64_t hash;
  int64_t size;
  const char* phase;  // sample/phase.h: set when the allocation was sampled
  size_t depth;
  int64_t allocCount;
  int64_t allocBytes;
  int64_t freeCount;
  int64_t freeBytes;
  uintptr_t frames[kHeapMaxFrames];  // last: a record in the pool holds only its `depth` of them
};

// A record's bytes in the pool: its frames only, so that the records of a run's stacks (a dozen
// frames deep, split further by phase) share a page or two.
constexpr size_t RecordBytes(size_t depth) {
  return (offsetof(StackRecord, frames) + depth * sizeof(uintptr_t) + alignof(StackRecord) - 1) &
         ~(alignof(StackRecord) - 1);
}

// All of the sampler's shared state is constant-initialised and never destroyed, so that the hooks
// work before main and after static destructors.
static_assert(std::is_trivially_destructible_v<std::mutex>, "the lock must outlive static destruction");
constinit std::mutex g_lock;
constexpr size_t kBuckets = 1024;  // runs have tens of stacks; a smaller table touches fewer pages
StackRecord* g_buckets[kBuckets];
StackRecord* g_allStacks;
size_t g_stackCount;
// Sampled objects by address, each with its record (which holds the object's size).
constinit HeapAddrMap<StackRecord*> g_sampled;

constinit std::atomic<int64_t> g_interval{kHeapSampleRate};
constinit std::atomic<uint64_t> g_threadOrdinal{0};
constexpr uint64_t kSeed = 0x6c6f6f7062656e63ull;

struct ThreadState {
  HeapSampleGaps gaps{1};
  bool seeded = false;
  bool busy = false;  // inside the sampler: anything allocated now is not sampled
};
constinit thread_local ThreadState t_thread;

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Stack records live in pages mapped for them, not in the program's heap: records taken from
// malloc at sampled moments sat between the program's blocks and kept freed space from joining,
// so that later large blocks took fresh pages (a kept run took 240 more page faults).
constexpr size_t kPoolBlockBytes = size_t(64) << 10;
struct PoolBlock {
  PoolBlock* next;
  size_t used;  // bytes from the block's start, this header included
};
PoolBlock* g_pool;

// Caller holds g_lock. Zeroed memory for one record of `depth` frames, or nullptr.
StackRecord* NewRecord(size_t depth) {
  constexpr size_t kAlign = alignof(StackRecord);
  static_assert(sizeof(PoolBlock) % kAlign == 0 && sizeof(PoolBlock) + sizeof(StackRecord) <= kPoolBlockBytes);
  const size_t bytes = RecordBytes(depth);
  if (g_pool == nullptr || g_pool->used + bytes > kPoolBlockBytes) {
    void* m = mmap(nullptr, kPoolBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* block = static_cast<PoolBlock*>(m);  // zero-filled
    block->next = g_pool;
    block->used = sizeof(PoolBlock);
    g_pool = block;
  }
  auto* r = reinterpret_cast<StackRecord*>(reinterpret_cast<char*>(g_pool) + g_pool->used);
  g_pool->used += bytes;
  return r;
}

// Caller holds g_lock. Returns nullptr only when out of memory.
StackRecord* FindOrAddStack(const uintptr_t* frames, size_t depth, int64_t size, const char* phase, uint64_t hash) {
  StackRecord** bucket = &g_buckets[hash % kBuckets];
  for (StackRecord* r = *bucket; r != nullptr; r = r->nextInBucket) {
    if (r->hash == hash && r->size == size && r->phase == phase && r->depth == depth &&
        std::memcmp(r->frames, frames, depth * sizeof(uintptr_t)) == 0) {
      return r;
    }
  }
  StackRecord* r = NewRecord(depth);
  if (r == nullptr) return nullptr;
  r->hash = hash;
  r->size = size;
  r->phase = phase;
  r->depth = depth;
  std::memcpy(r->frames, frames, depth * sizeof(uintptr_t));
  r->nextInBucket = *bucket;
  *bucket = r;
  r->nextInAll = g_allStacks;
  g_allStacks = r;
  ++g_stackCount;
  return r;
}

// Caller holds g_lock.
void FilterAdd(uintptr_t addr, int delta) {
  std::atomic<uint8_t>& slot = g_filter[FilterSlot(addr)];
  const uint8_t n = slot.load(std::memory_order_relaxed);
  if (n != heap_detail::kFilterStuck) slot.store(static_cast<uint8_t>(n + delta), std::memory_order_relaxed);
}

void CountFreed(StackRecord* stack) {
  stack->freeCount += 1;
  stack->freeBytes += stack->size;
}

void Record(void* p, size_t size, const void* returnAddress) {
  // A few extra slots for the hook frames that are cut off below.
  uintptr_t raw[kHeapMaxFrames + 4];
  const size_t n = CaptureReturnAddressesFast(raw, kHeapMaxFrames + 4, 0);
  const uintptr_t* frames = std::find(raw, raw + n, reinterpret_cast<uintptr_t>(returnAddress));
  if (frames == raw + n) frames = raw;
  const size_t depth = std::min<size_t>(raw + n - frames, kHeapMaxFrames);
  auto bytes = static_cast<int64_t>(size);
  const char* phase = CurrentPhase();
  const uint64_t hash = HashWords(frames, depth, static_cast<uint64_t>(bytes) ^ reinterpret_cast<uintptr_t>(phase));
  auto addr = reinterpret_cast<uintptr_t>(p);

  std::lock_guard hold(g_lock);
  StackRecord* stack = FindOrAddStack(frames, depth, bytes, phase, hash);
  if (stack == nullptr) return;
  stack->allocCount += 1;
  stack->allocBytes += bytes;
  StackRecord* old;
  bool replaced;
  if (!g_sampled.Insert(addr, stack, &old, &replaced)) {
    CountFreed(stack);  // cannot track it: better never in use than in use forever
  } else if (replaced) {
    CountFreed(old);  // freed behind the hooks' back; the address was reused
  } else {
    FilterAdd(addr, 1);
  }
}

}  // namespace

int64_t HeapSampleGaps::Next(int64_t mean) {
  if (mean <= 1) return 0;
  uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  // Uniform in (0, 1], so the logarithm is finite.
  double u = static_cast<double>(((x * 0x2545F4914F6CDD1Dull) >> 11) + 1) * 0x1.0p-53;
  return static_cast<int64_t>(NegativeLog(u) * static_cast<double>(mean));
}

double NegativeLog(double u) {
  // u = m 2^e with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(f), f = (m - 1) / (m + 1), |f| < 0.172,
  // whose odd series reaches double precision by the f^23 term.
  const uint64_t bits = std::bit_cast<uint64_t>(u);
  int64_t e = static_cast<int64_t>(bits >> 52) - 1023;
  double m = std::bit_cast<double>((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52));
  if (m > 1.4142135623730951) {
    m *= 0.5;
    ++e;
  }
  const double f = (m - 1) / (m + 1);
  const double s = f * f;
  double p = 1.0 / 23;
  for (int k = 21; k >= 3; k -= 2) p = p * s + 1.0 / k;
  const double lnM = 2 * f + 2 * f * s * p;
  // ln 2 in two parts, the first with trailing zero bits so that e times it is exact.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double de = static_cast<double>(e);
  return -(de * kLn2Hi + (lnM + de * kLn2Lo));
}

namespace {

constinit std::atomic<bool> g_hooksBypassed{false};

// Whether an allocation reaches the hooks: a tool that replaces operator new and delete (valgrind's
// memcheck and massif) leaves them out. The countdown is set too high for the probe to be sampled
// and put back, so that the marks fall on the program's bytes as without the probe.
bool ProbeHooks() {
  constexpr int64_t kUnreachable = INT64_MAX;
  const int64_t saved = heap_detail::t_countdown;
  heap_detail::t_countdown = kUnreachable;
  // Through volatile pointers: a call the compiler cannot see, elide or inline.
  void* (*volatile allocate)(size_t) = &::operator new;
  void (*volatile release)(void*) noexcept = &::operator delete;
  release(allocate(1));
  const bool run = heap_detail::t_countdown != kUnreachable;
  heap_detail::t_countdown = saved;
  return run;
}

}  // namespace

void EnableHeapSampling() {
  // The unwinder loads lazily, and the fast capture learns the frames below main on its first
  // full walk: both here rather than inside the first sampled allocation, as for the CPU sampler.
  PrepareSignalUnwind();
  heap_detail::g_sampling.store(true, std::memory_order_relaxed);
  g_hooksBypassed.store(!ProbeHooks(), std::memory_order_relaxed);
}

bool HeapHooksBypassed() { return g_hooksBypassed.load(std::memory_order_relaxed); }

int64_t HeapSampleInterval() { return g_interval.load(std::memory_order_relaxed); }

std::vector<HeapStackStats> SnapshotHeapStacks() {
  // Copy under the lock with malloc only: operator new here could sample and take the lock.
  StackRecord* copy = nullptr;
  size_t count = 0;
  {
    std::lock_guard hold(g_lock);
    copy = static_cast<StackRecord*>(std::malloc(g_stackCount * sizeof(StackRecord) + 1));
    if (copy != nullptr) {
      // Only the record's own bytes: the pool holds no more of it.
      for (StackRecord* r = g_allStacks; r != nullptr; r = r->nextInAll)
        std::memcpy(&copy[count++], r, RecordBytes(r->depth));
    }
  }
  std::vector<HeapStackStats> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const StackRecord& r = copy[i];
    HeapStackStats s;
    s.frames.assign(r.frames, r.frames + r.depth);
    s.phase = r.phase;
    s.allocCount = r.allocCount;
    s.allocBytes = r.allocBytes;
    s.freeCount = r.freeCount;
    s.freeBytes = r.freeBytes;
    out.push_back(std::move(s));
  }
  std::free(copy);
  return out;
}

void SetHeapSampleIntervalForTest(int64_t mean, uint64_t seed) {
  g_interval.store(mean, std::memory_order_relaxed);
  ThreadState& t = t_thread;
  t.gaps = HeapSampleGaps(SplitMix(seed));
  t.seeded = true;
  heap_detail::t_countdown = t.gaps.Next(mean);
}

void ClearHeapSamplesForTest() {
  std::lock_guard hold(g_lock);
  g_sampled.Clear();
  for (auto& slot : g_filter) slot.store(0, std::memory_order_relaxed);
  for (PoolBlock* b = g_pool; b != nullptr;) {
    PoolBlock* next = b->next;
    munmap(b, kPoolBlockBytes);
    b = next;
  }
  g_pool = nullptr;
  g_allStacks = nullptr;
  g_stackCount = 0;
  for (auto& b : g_buckets) b = nullptr;
}

bool FindSampledObjectForTest(const void* p, int64_t* size, std::vector<uintptr_t>* frames) {
  uintptr_t copy[kHeapMaxFrames];
  size_t depth = 0;
  {
    std::lock_guard hold(g_lock);
    StackRecord** found = g_sampled.Find(reinterpret_cast<uintptr_t>(p));
    if (found == nullptr) return false;
    const StackRecord& r = **found;
    *size = r.size;
    depth = r.depth;
    std::memcpy(copy, r.frames, depth * sizeof(uintptr_t));
  }
  frames->assign(copy, copy + depth);
  return true;
}

namespace heap_detail {

constinit thread_local int64_t t_countdown = 0;

int64_t SampleAllocation(void* p, size_t size, const void* returnAddress, int64_t countdown) {
  ThreadState& t = t_thread;
  int64_t mean = g_interval.load(std::memory_order_relaxed);
  if (!t.seeded) {
    // The thread's first allocation: its marks start here.
    t.gaps = HeapSampleGaps(SplitMix(kSeed + g_threadOrdinal.fetch_add(1)));
    t.seeded = true;
    countdown += t.gaps.Next(mean);
    if (countdown >= 0) return countdown;
  }
  int64_t next = t.gaps.Next(mean);
  if (t.busy) return next;
  t.busy = true;
  Record(p, size, returnAddress);
  t.busy = false;
  return next;
}

void ForgetSampled(void* p) {
  auto addr = reinterpret_cast<uintptr_t>(p);
  std::lock_guard hold(g_lock);
  StackRecord* stack;
  if (g_sampled.Erase(addr, &stack)) {
    CountFreed(stack);
    FilterAdd(addr, -1);
  }
}

}  // namespace heap_detail
}  // namespace profile
