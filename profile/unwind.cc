/*
 * Walks the calling thread's stack with _Unwind_Backtrace, which calls Step for each frame; the
 * Walk local to CaptureReturnAddresses carries the buffer and counters from one call to the next.
 */
#include "profile/unwind.h"

#include <unwind.h>

namespace profile {
namespace {

struct Walk {
  uintptr_t* out;
  size_t max;
  size_t skip;
  size_t n;
};

_Unwind_Reason_Code Step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  // Tested before the store, so a max of 0 writes nothing.
  if (w->n == w->max) return _URC_END_OF_STACK;
  w->out[w->n++] = ip;
  return _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline)) size_t CaptureReturnAddresses(uintptr_t* out, size_t max, size_t skip) {
  // +1: the first frame reported is this function's own.
  Walk w{out, max, skip + 1, 0};
  _Unwind_Backtrace(Step, &w);
  return w.n;
}

}  // namespace profile
