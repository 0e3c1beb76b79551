#include "profile/unwind/unwind.h"

#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstring>

#include "profile/unwind/machine.h"

// The main thread's stack top, as the loader found it.
extern "C" void* __libc_stack_end;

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
  if (w->n == w->max) return _URC_END_OF_STACK;
  w->out[w->n++] = ip;
  return _URC_NO_REASON;
}

// The executable's frame-record ranges (SetFrameRecordRanges); the count is stored last.
std::atomic<const char*> g_recordPairs{nullptr};
std::atomic<uintptr_t> g_recordBase{0};
std::atomic<size_t> g_recordCount{0};

uint32_t RecordWord(const char* pairs, size_t index) {
  uint32_t w;
  std::memcpy(&w, pairs + 4 * index, sizeof w);
  return w;
}

// Whether the frame returned into at `ra` can be followed by frame pointer: the call frame
// information in force at the call, ra - 1, is a frame record.
bool KeepsFramePointer(uintptr_t ra) {
  const size_t count = g_recordCount.load(std::memory_order_acquire);
  const char* pairs = g_recordPairs.load(std::memory_order_relaxed);
  const uintptr_t at = ra - 1 - g_recordBase.load(std::memory_order_relaxed);  // wraps below the base
  if (count == 0 || at > UINT32_MAX) return false;
  size_t low = 0, high = count;  // the last range starting at or below `at`: low - 1
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (RecordWord(pairs, 2 * mid) <= at) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low > 0 && at < RecordWord(pairs, 2 * (low - 1) + 1);
}

// Whether `pc` lies in the executable's code, as far as the frame-record ranges span it: there a
// return address without a record ends the walk, where one outside may start the learnt tail.
// With no ranges every address counts as the executable's, so that no walk goes on.
bool InExecutable(uintptr_t pc) {
  const size_t count = g_recordCount.load(std::memory_order_acquire);
  const char* pairs = g_recordPairs.load(std::memory_order_relaxed);
  const uintptr_t at = pc - g_recordBase.load(std::memory_order_relaxed);
  return count == 0 || (at <= UINT32_MAX && at >= RecordWord(pairs, 0) && at < RecordWord(pairs, 2 * count - 1));
}

bool OnMainThread() {
  constinit thread_local int t_main = -1;
  if (t_main < 0) t_main = gettid() == getpid() ? 1 : 0;
  return t_main == 1;
}

// The main thread's outermost frames, from the return address into the C library that called our
// outermost function (main, a static constructor or destructor) up to the entry point. Those
// frames stay put while that call runs, so a walk that reaches the same return address in the
// same stack slot continues exactly as they do. Only the main thread reads or writes it.
constexpr size_t kMaxTail = 16;
struct Tail {
  uintptr_t slot = 0;  // stack address of the return address frames[0]
  size_t depth = 0;
  uintptr_t frames[kMaxTail];
};
Tail g_tail;
// Odd while g_tail is being written: a signal handler that interrupts the write must not read it.
std::atomic<uint32_t> g_tailVersion{0};

struct TailSearch {
  uintptr_t slot = 0;
  bool found = false;
  bool failed = false;
  Tail tail;
};

_Unwind_Reason_Code FindTail(_Unwind_Context* ctx, void* arg) {
  auto* s = static_cast<TailSearch*>(arg);
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  // While tracing, the context's CFA is that of the frame returning to `ip`, whose frame record
  // holds the return address: the first CFA above the slot is that frame's (on x86-64 the slot
  // is just below it; on aarch64 the record may lie anywhere in the frame).
  if (!s->found && _Unwind_GetCFA(ctx) > s->slot) s->found = true;
  if (!s->found) return _URC_NO_REASON;
  if (s->tail.depth == kMaxTail) {
    s->failed = true;
    return _URC_END_OF_STACK;
  }
  s->tail.frames[s->tail.depth++] = ip;
  return _URC_NO_REASON;
}

// Learns the tail from the return address `ra` at `slot` if the exact unwinder sees only the C
// library there, ending in the executable's entry point.
__attribute__((noinline)) void LearnTail(uintptr_t slot, uintptr_t ra) {
  TailSearch s;
  s.slot = slot;
  _Unwind_Backtrace(FindTail, &s);
  if (!s.found || s.failed || s.tail.depth < 2 || s.tail.frames[0] != ra) return;
  for (size_t i = 0; i + 1 < s.tail.depth; ++i) {
    if (InExecutable(s.tail.frames[i])) return;
  }
  const uintptr_t last = s.tail.frames[s.tail.depth - 1], entry = getauxval(AT_ENTRY);
  if (last <= entry || last - entry > 64) return;
  s.tail.slot = slot;
  g_tailVersion.fetch_add(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_tail = s.tail;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_tailVersion.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<uint64_t> g_fallbacks{0};

// Where a walk met a return address into the C library that is not the learnt tail's.
struct TailStop {
  uintptr_t slot = 0;
  uintptr_t ra = 0;
};

// Follows the main thread's frame records from `fp` through the executable's functions that keep
// one, appending return addresses after dropping the first `skip`, then the learnt frames below
// main. Records lie 16-byte aligned on the main stack, at or above `low`, each caller's above its
// callee's. True when the whole stack, or `max` addresses in all, is in `out` (`*n` of them);
// false where the walk cannot go on exactly, with `*stop` set if an unlearnt tail stopped it.
// Async-signal-safe.
bool FollowFrameRecords(uintptr_t fp, uintptr_t low, size_t skip, uintptr_t* out, size_t max, size_t* n,
                        TailStop* stop) {
  const auto top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  auto append = [&](uintptr_t address) {
    if (skip > 0) {
      --skip;
    } else {
      out[(*n)++] = address;
    }
  };
  for (;;) {
    if (*n == max) return true;
    if (fp % 16 != 0 || fp < low || fp > top - 2 * sizeof(uintptr_t)) return false;
    const auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    const uintptr_t ra = StripReturnAddress(frame[1]);
    if (!InExecutable(ra)) {
      // A signal handler may have interrupted LearnTail writing the tail.
      if (g_tailVersion.load(std::memory_order_relaxed) % 2 != 0) return false;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (g_tail.depth == 0 || ra != g_tail.frames[0] || fp + sizeof(uintptr_t) != g_tail.slot) {
        *stop = {fp + sizeof(uintptr_t), ra};
        return false;
      }
      for (size_t i = 0; i < g_tail.depth && *n < max; ++i) append(g_tail.frames[i]);
      return true;
    }
    if (!KeepsFramePointer(ra)) return false;
    append(ra);
    const uintptr_t next = frame[0];
    if (next <= fp) return false;
    fp = next;
  }
}

}  // namespace

__attribute__((noinline)) size_t CaptureReturnAddresses(uintptr_t* out, size_t max, size_t skip) {
  // +1: the first frame reported is this function's own.
  Walk w{out, max, skip + 1, 0};
  _Unwind_Backtrace(Step, &w);
  return w.n;
}

__attribute__((noinline)) size_t CaptureReturnAddressesFast(uintptr_t* out, size_t max, size_t skip) {
  if (OnMainThread()) {
    // Every frame of the main thread lies between this one and the stack top.
    const auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    size_t n = 0;
    TailStop stop;
    if (FollowFrameRecords(fp, fp, skip, out, max, &n, &stop)) return n;
    if (stop.ra != 0) LearnTail(stop.slot, stop.ra);
  }
  // +1: this function's own frame. The count after the call also keeps it from being a tail
  // call, which would take this frame off the stack.
  const size_t n = CaptureReturnAddresses(out, max, skip + 1);
  g_fallbacks.fetch_add(1, std::memory_order_relaxed);
  return n;
}

uint64_t FastCaptureFallbacks() { return g_fallbacks.load(std::memory_order_relaxed); }

void SetFrameRecordRanges(const void* ranges, size_t count, uintptr_t base) {
  g_recordPairs.store(static_cast<const char*>(ranges), std::memory_order_relaxed);
  g_recordBase.store(base, std::memory_order_relaxed);
  g_recordCount.store(count, std::memory_order_release);
}

void PrepareSignalUnwind() {
  UnwindFromSignal(0, nullptr, 0);
  uintptr_t frames[64];
  if (OnMainThread()) CaptureReturnAddressesFast(frames, 64, 0);
}

namespace {

struct SignalWalk {
  uintptr_t pc;  // interrupted PC; 0 walks the whole stack without recording (warm-up)
  uintptr_t* out;
  size_t max;
  size_t n;
  bool reached;
};

_Unwind_Reason_Code StepFromSignal(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<SignalWalk*>(arg);
  int beforeInsn = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!w->reached) {
    // The handler's own frames and the kernel's trampoline come first; the interrupted frame is
    // the signal frame whose IP is the PC the kernel saved.
    if (ip != w->pc || beforeInsn == 0) return _URC_NO_REASON;
    w->reached = true;
  }
  w->out[w->n++] = ip;
  return w->n == w->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

size_t UnwindFromSignal(uintptr_t pc, uintptr_t* out, size_t max) {
  SignalWalk w{pc, out, max, 0, false};
  _Unwind_Backtrace(StepFromSignal, &w);
  if (!w.reached && pc != 0) {
    // No unwind path to the interrupted frame: keep at least the leaf so the CPU time counts.
    out[0] = pc;
    return 1;
  }
  return w.n;
}

size_t CaptureInterruptedFast(uintptr_t pc, uintptr_t sp, uintptr_t fp, uintptr_t* out, size_t max) {
  if (max == 0 || !OnMainThread()) return 0;
  // The interrupted function's own frame record must be in place at `pc` itself, not at pc - 1.
  if (!KeepsFramePointer(pc + 1)) return 0;
  size_t n = 0;
  out[n++] = pc;
  TailStop stop;
  return FollowFrameRecords(fp, sp, 0, out, max, &n, &stop) ? n : 0;
}

}  // namespace profile
