// What the stack walks need from the machine, one definition per architecture
// (machine_<arch>.cc, chosen by the build): the registers a signal interrupted, and a return
// address as saved in a frame record made an address.
// Signal safety: both functions are async-signal-safe.
#pragma once

#include <cstdint>

namespace profile {

struct InterruptedRegisters {
  uintptr_t pc;  // the interrupted instruction
  uintptr_t sp;  // stack pointer
  uintptr_t fp;  // frame pointer: %rbp, x29
};

// The registers saved in a signal handler's context (its third argument, a ucontext_t).
InterruptedRegisters ReadInterruptedRegisters(const void* ucontext);

// The return address a frame record holds, without what the architecture may have added to it
// (aarch64: a pointer-authentication code in the unused top bits).
uintptr_t StripReturnAddress(uintptr_t saved);

}  // namespace profile
