#include "main/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "support/arena.h"

namespace {

// A huge page over 4 KiB pages. Over arm64's 16 or 64 KiB pages huge pages are larger (32 or
// 512 MiB) and the advice does less; the range still starts on a page, 2 MiB being a multiple of
// every base page size.
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

void AdviseHugePages(void* chunk, size_t bytes) {
  uintptr_t begin = (reinterpret_cast<uintptr_t>(chunk) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(chunk) + bytes) & ~(kHugePage - 1);
  // Advice only: where the kernel has no huge pages to give, nothing changes.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void TuneMemoryForLargeRuns() {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  g_arenaLargeChunkHook = AdviseHugePages;
}
