/*
 * Reads the interrupted RIP, RSP and RBP from the saved signal context; return addresses pass
 * through unchanged, as nothing is added to them here.
 */
#include <ucontext.h>

#include "profile/unwind/machine.h"

namespace profile {

InterruptedRegisters ReadInterruptedRegisters(const void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  return {static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
          static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]),
          static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP])};
}

uintptr_t StripReturnAddress(uintptr_t saved) { return saved; }

}  // namespace profile
