// Stacks as return addresses, through code with or without frame pointers: a frame-pointer walk
// where the executable's call frame information, read at build time, says every frame keeps a
// record, libgcc's unwinder (which finds unwind tables without taking the loader lock) everywhere
// else.
//
// Must not: allocate, take a lock, or call anything above this room.
// Signal safety: CaptureInterruptedFast and UnwindFromSignal, once PrepareSignalUnwind has run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace profile {

// Fills `out` with up to `max` return addresses of the calling thread, innermost first, skipping
// the `skip` innermost frames above the caller of this function. Returns how many were written.
// Allocates nothing; not for use inside a signal handler (see the CPU sampler for that case).
size_t CaptureReturnAddresses(uintptr_t* out, size_t max, size_t skip);

// The same result as CaptureReturnAddresses, cheaper on the main thread: follows frame pointers
// through the executable's own functions that keep one, appends the fixed frames of the process
// start below them, and hands any other stack to CaptureReturnAddresses.
size_t CaptureReturnAddressesFast(uintptr_t* out, size_t max, size_t skip);

// How many CaptureReturnAddressesFast calls so far were handed to CaptureReturnAddresses.
uint64_t FastCaptureFallbacks();

// Where the executable's functions keep a frame record, which the fast walks follow only there:
// `count` pairs of u32 (start, end), unaligned, ascending, disjoint, as offsets from the run-time
// address `base`; the memory must stay for the life of the process. Until this is called, or with
// count 0, the fast walks hand every stack to libgcc. Call before sampling starts, with the same
// ranges each time.
void SetFrameRecordRanges(const void* ranges, size_t count, uintptr_t base);

// Sets up, outside any signal handler, what the two signal-handler walks read: libgcc's lazily
// loaded state and, on the main thread, the frames below main.
void PrepareSignalUnwind();

// For a signal handler: the interrupted stack as libgcc's unwinder gives it from the signal frame,
// starting at the interrupted PC `pc`; just `pc` when no unwind path reaches it.
size_t UnwindFromSignal(uintptr_t pc, uintptr_t* out, size_t max);

// For a signal handler on the main thread: the stack UnwindFromSignal would give (the interrupted
// PC, then return addresses), followed by frame pointer from `pc`, `sp` and `fp` (the interrupted
// registers, ReadInterruptedRegisters in machine.h) and ended by the learnt frames below main. Returns 0 where it
// cannot answer exactly (another thread, a prologue or epilogue, a function without a frame record); the caller then
// unwinds with libgcc. Async-signal-safe once PrepareSignalUnwind has run.
size_t CaptureInterruptedFast(uintptr_t pc, uintptr_t sp, uintptr_t fp, uintptr_t* out, size_t max);

}  // namespace profile
