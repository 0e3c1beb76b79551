// The replaceable global operator new/delete, forwarding to malloc/aligned_alloc/free and telling
// the heap sampler. Must be linked into the executable as an object file (see sample/CMakeLists.txt), or the
// linker may keep the standard library's operators instead.
#include <cstdlib>
#include <new>

#include "profile/sample/heap_sampler.h"

namespace profile::heap_detail {
namespace {

inline void Allocated(void* p, size_t size, const void* returnAddress) {
  if (__builtin_expect(g_sampling.load(std::memory_order_relaxed), 0)) {
    int64_t left = t_countdown - static_cast<int64_t>(size);
    if (__builtin_expect(left < 0, 0)) left = SampleAllocation(p, size, returnAddress, left);
    t_countdown = left;
  }
}

// Before free: once freed, the address may be handed to another thread and sampled again.
inline void Freeing(void* p) {
  if (__builtin_expect(g_sampling.load(std::memory_order_relaxed), 0) && p != nullptr &&
      g_filter[FilterSlot(reinterpret_cast<uintptr_t>(p))].load(std::memory_order_relaxed) != 0) {
    ForgetSampled(p);
  }
}

// The plain forms' alignment: whatever malloc gives.
constexpr std::align_val_t kMallocAlign{0};

inline void* TryAllocate(size_t size, std::align_val_t align) {
  if (align == kMallocAlign) return std::malloc(size);
  size_t a = static_cast<size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  // aligned_alloc wants a multiple of the alignment.
  size_t rounded = (size + a - 1) & ~(a - 1);
  if (rounded < size) return nullptr;
  return std::aligned_alloc(a, rounded);
}

// Each operator passes its own return address so that the sampler can cut its stack at the
// caller of operator new. The throwing forms retry through the new-handler, as the standard asks.
template <bool kThrows>
[[gnu::always_inline]] inline void* New(size_t size, std::align_val_t align, const void* returnAddress) {
  if (size == 0) size = 1;
  void* p = TryAllocate(size, align);
  while (kThrows && p == nullptr) {
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    p = TryAllocate(size, align);
  }
  if (p != nullptr) Allocated(p, size, returnAddress);
  return p;
}

[[gnu::always_inline]] inline void Delete(void* p) {
  Freeing(p);
  std::free(p);
}

}  // namespace

}  // namespace profile::heap_detail

using namespace profile::heap_detail;

// Every operator stays a call to its own symbol: tools that replace operator new and delete
// (valgrind) do so by symbol, and a delete inlined into its caller as free() would pair their new
// with the C library's free. noipa: GCC assumes nothing of their bodies either (no split, clone or
// knowledge of the registers they leave alone), none of which holds for a replacement.
#if defined(__clang__)
#define HOOK [[gnu::noinline]]
#else
#define HOOK [[gnu::noipa]]
#endif
#define RA __builtin_return_address(0)

HOOK void* operator new(size_t size) { return New<true>(size, kMallocAlign, RA); }
HOOK void* operator new[](size_t size) { return New<true>(size, kMallocAlign, RA); }
HOOK void* operator new(size_t size, const std::nothrow_t&) noexcept { return New<false>(size, kMallocAlign, RA); }
HOOK void* operator new[](size_t size, const std::nothrow_t&) noexcept { return New<false>(size, kMallocAlign, RA); }
HOOK void* operator new(size_t size, std::align_val_t align) { return New<true>(size, align, RA); }
HOOK void* operator new[](size_t size, std::align_val_t align) { return New<true>(size, align, RA); }
HOOK void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return New<false>(size, align, RA);
}
HOOK void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return New<false>(size, align, RA);
}

#undef RA

// Sizes passed to delete are ignored: clang does not pass them, and the sampler tracks by address.
HOOK void operator delete(void* p) noexcept { Delete(p); }
HOOK void operator delete[](void* p) noexcept { Delete(p); }
HOOK void operator delete(void* p, size_t) noexcept { Delete(p); }
HOOK void operator delete[](void* p, size_t) noexcept { Delete(p); }
HOOK void operator delete(void* p, const std::nothrow_t&) noexcept { Delete(p); }
HOOK void operator delete[](void* p, const std::nothrow_t&) noexcept { Delete(p); }
HOOK void operator delete(void* p, std::align_val_t) noexcept { Delete(p); }
HOOK void operator delete[](void* p, std::align_val_t) noexcept { Delete(p); }
HOOK void operator delete(void* p, size_t, std::align_val_t) noexcept { Delete(p); }
HOOK void operator delete[](void* p, size_t, std::align_val_t) noexcept { Delete(p); }
HOOK void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); }
HOOK void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); }

#undef HOOK
