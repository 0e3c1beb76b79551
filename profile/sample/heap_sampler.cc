#include "profile/sample/heap_sampler.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "profile/sample/heap_addr_map.h"
#include "profile/unwind/unwind.h"

namespace profile {
namespace {

using heap_detail::FilterSlot;
using heap_detail::gFilter;

// One distinct stack and object size. Keeping sizes apart makes unsampling by the average size
// exact for each record, where a stack that allocates many sizes (a growing buffer, an arena's
// doubling chunks) would otherwise be estimated from a misleading average. Kept for the life of the
// process (tests aside), in the record pool below.
struct StackRecord {
  StackRecord* nextInBucket;
  StackRecord* nextInAll;
  uint64_t hash;
  int64_t size;
  size_t depth;
  uintptr_t frames[kHeapMaxFrames];
  int64_t allocCount;
  int64_t allocBytes;
  int64_t freeCount;
  int64_t freeBytes;
};

struct SampledObject {
  StackRecord* stack;
  int64_t size;
};

// All of the sampler's shared state is constant-initialised and never destroyed, so that the hooks
// work before main and after static destructors. A plain pthread mutex: it needs no constructor
// or destructor, and the sanitizers understand it.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
constexpr size_t kBuckets = 1024;  // runs have tens of stacks; a smaller table touches fewer pages
StackRecord* gBuckets[kBuckets];
StackRecord* gAllStacks;
size_t gStackCount;
constinit HeapAddrMap<SampledObject> gSampled;

constinit std::atomic<int64_t> gInterval{kHeapSampleRate};
constinit std::atomic<uint64_t> gThreadOrdinal{0};
constexpr uint64_t kSeed = 0x6c6f6f7062656e63ull;

struct ThreadState {
  HeapSampleGaps gaps{1};
  bool seeded = false;
  bool busy = false;  // inside the sampler: anything allocated now is not sampled
};
constinit thread_local ThreadState tThread;

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t HashStack(const uintptr_t* frames, size_t depth, int64_t size) {
  uint64_t h = SplitMix(static_cast<uint64_t>(size)) ^ depth;
  for (size_t i = 0; i < depth; ++i) h = SplitMix(h ^ frames[i]);
  return h;
}

// Stack records live in pages mapped for them, not in the program's heap: records taken from
// malloc at sampled moments sat between the program's blocks and kept freed space from joining,
// so that later large blocks took fresh pages (a kept run took 240 more page faults).
constexpr size_t kPoolBlockBytes = size_t(64) << 10;
struct PoolBlock {
  PoolBlock* next;
  size_t used;  // bytes from the block's start, this header included
};
PoolBlock* gPool;

// Caller holds gLock. Zeroed memory for one record, or nullptr.
StackRecord* NewRecord() {
  constexpr size_t kAlign = alignof(StackRecord);
  static_assert(sizeof(PoolBlock) % kAlign == 0 && sizeof(PoolBlock) + sizeof(StackRecord) <= kPoolBlockBytes);
  if (gPool == nullptr || gPool->used + sizeof(StackRecord) > kPoolBlockBytes) {
    void* m = mmap(nullptr, kPoolBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* block = static_cast<PoolBlock*>(m);  // zero-filled
    block->next = gPool;
    block->used = sizeof(PoolBlock);
    gPool = block;
  }
  auto* r = reinterpret_cast<StackRecord*>(reinterpret_cast<char*>(gPool) + gPool->used);
  gPool->used += sizeof(StackRecord);
  return r;
}

// Caller holds gLock. Returns nullptr only when out of memory.
StackRecord* FindOrAddStack(const uintptr_t* frames, size_t depth, int64_t size, uint64_t hash) {
  StackRecord** bucket = &gBuckets[hash % kBuckets];
  for (StackRecord* r = *bucket; r != nullptr; r = r->nextInBucket) {
    if (r->hash == hash && r->size == size && r->depth == depth &&
        std::memcmp(r->frames, frames, depth * sizeof(uintptr_t)) == 0) {
      return r;
    }
  }
  StackRecord* r = NewRecord();
  if (r == nullptr) return nullptr;
  r->hash = hash;
  r->size = size;
  r->depth = depth;
  std::memcpy(r->frames, frames, depth * sizeof(uintptr_t));
  r->nextInBucket = *bucket;
  *bucket = r;
  r->nextInAll = gAllStacks;
  gAllStacks = r;
  ++gStackCount;
  return r;
}

// Caller holds gLock.
void FilterAdd(uintptr_t addr, int delta) {
  std::atomic<uint8_t>& slot = gFilter[FilterSlot(addr)];
  const uint8_t n = slot.load(std::memory_order_relaxed);
  if (n != heap_detail::kFilterStuck) slot.store(static_cast<uint8_t>(n + delta), std::memory_order_relaxed);
}

void CountFreed(const SampledObject& o) {
  o.stack->freeCount += 1;
  o.stack->freeBytes += o.size;
}

void Record(void* p, size_t size, const void* returnAddress) {
  // A few extra slots for the hook frames that are cut off below.
  uintptr_t raw[kHeapMaxFrames + 4];
  size_t n = CaptureReturnAddressesFast(raw, kHeapMaxFrames + 4, 0);
  size_t first = 0;
  for (size_t i = 0; i < n; ++i) {
    if (raw[i] == reinterpret_cast<uintptr_t>(returnAddress)) {
      first = i;
      break;
    }
  }
  size_t depth = n - first < kHeapMaxFrames ? n - first : kHeapMaxFrames;
  const uintptr_t* frames = raw + first;
  auto bytes = static_cast<int64_t>(size);
  uint64_t hash = HashStack(frames, depth, bytes);
  auto addr = reinterpret_cast<uintptr_t>(p);

  Locked hold(&gLock);
  StackRecord* stack = FindOrAddStack(frames, depth, bytes, hash);
  if (stack == nullptr) return;
  SampledObject object{stack, bytes};
  stack->allocCount += 1;
  stack->allocBytes += object.size;
  SampledObject old;
  bool replaced;
  if (!gSampled.Insert(addr, object, &old, &replaced)) {
    CountFreed(object);  // cannot track it: better never in use than in use forever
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
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(mean));
}

void EnableHeapSampling() {
  // The unwinder loads lazily, and the fast capture learns the frames below main on its first
  // full walk: do both here rather than inside the first sampled allocation.
  uintptr_t warm[kHeapMaxFrames + 4];
  CaptureReturnAddresses(warm, 4, 0);
  CaptureReturnAddressesFast(warm, kHeapMaxFrames + 4, 0);
  heap_detail::gSampling.store(true, std::memory_order_relaxed);
}

int64_t HeapSampleInterval() { return gInterval.load(std::memory_order_relaxed); }

std::vector<HeapStackStats> SnapshotHeapStacks() {
  // Copy under the lock with malloc only: operator new here could sample and take the lock.
  StackRecord* copy = nullptr;
  size_t count = 0;
  {
    Locked hold(&gLock);
    copy = static_cast<StackRecord*>(std::malloc(gStackCount * sizeof(StackRecord) + 1));
    if (copy != nullptr) {
      for (StackRecord* r = gAllStacks; r != nullptr; r = r->nextInAll) copy[count++] = *r;
    }
  }
  std::vector<HeapStackStats> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const StackRecord& r = copy[i];
    HeapStackStats s;
    s.frames.assign(r.frames, r.frames + r.depth);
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
  gInterval.store(mean, std::memory_order_relaxed);
  ThreadState& t = tThread;
  t.gaps = HeapSampleGaps(SplitMix(seed));
  t.seeded = true;
  heap_detail::tCountdown = t.gaps.Next(mean);
}

void ClearHeapSamplesForTest() {
  Locked hold(&gLock);
  gSampled.Clear();
  for (auto& slot : gFilter) slot.store(0, std::memory_order_relaxed);
  for (PoolBlock* b = gPool; b != nullptr;) {
    PoolBlock* next = b->next;
    munmap(b, kPoolBlockBytes);
    b = next;
  }
  gPool = nullptr;
  gAllStacks = nullptr;
  gStackCount = 0;
  for (auto& b : gBuckets) b = nullptr;
}

bool FindSampledObjectForTest(const void* p, int64_t* size, std::vector<uintptr_t>* frames) {
  uintptr_t copy[kHeapMaxFrames];
  size_t depth = 0;
  {
    Locked hold(&gLock);
    SampledObject* o = gSampled.Find(reinterpret_cast<uintptr_t>(p));
    if (o == nullptr) return false;
    *size = o->size;
    depth = o->stack->depth;
    std::memcpy(copy, o->stack->frames, depth * sizeof(uintptr_t));
  }
  frames->assign(copy, copy + depth);
  return true;
}

namespace heap_detail {

constinit thread_local int64_t tCountdown = 0;

int64_t SampleAllocation(void* p, size_t size, const void* returnAddress, int64_t countdown) {
  ThreadState& t = tThread;
  int64_t mean = gInterval.load(std::memory_order_relaxed);
  if (!t.seeded) {
    // The thread's first allocation: its marks start here.
    t.gaps = HeapSampleGaps(SplitMix(kSeed + gThreadOrdinal.fetch_add(1)));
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
  Locked hold(&gLock);
  SampledObject o;
  if (gSampled.Erase(addr, &o)) {
    CountFreed(o);
    FilterAdd(addr, -1);
  }
}

}  // namespace heap_detail
}  // namespace profile
