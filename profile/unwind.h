// Stacks as return addresses, through code with or without frame pointers (libgcc's unwinder,
// which finds unwind tables without taking the loader lock).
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

}  // namespace profile
