#include <ucontext.h>

#include "profile/unwind/machine.h"

namespace profile {

InterruptedRegisters ReadInterruptedRegisters(const void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  return {static_cast<uintptr_t>(uc->uc_mcontext.pc), static_cast<uintptr_t>(uc->uc_mcontext.sp),
          static_cast<uintptr_t>(uc->uc_mcontext.regs[29])};
}

// Code built with -mbranch-protection (the default of several distributions) signs x30 before
// saving it. xpaclri, encoded as a hint so that every assembler takes it, strips x30's code and
// is a no-op on cores without pointer authentication.
uintptr_t StripReturnAddress(uintptr_t saved) {
  register uintptr_t x30 asm("x30") = saved;
  asm("hint #7" : "+r"(x30));
  return x30;
}

}  // namespace profile
