#include "testing/frame_records_fixture.h"

extern "C" {
// push %rbp; mov %rsp,%rbp; a body; two epilogues (pop %rbp; ret), the first inside
// remember/restore state. A record from after the mov up to each ret: the pop still runs in it.
extern const char fr_standard[], fr_standard_body[], fr_standard_ret1[], fr_standard_body2[], fr_standard_ret2[],
    fr_standard_end[];
// The same frame, marked as a signal frame: never a record.
extern const char fr_signal[], fr_signal_end[];
// %rbx pushed between the return address and %rbp's save: CFA = %rbp + 24.
extern const char fr_rbx_first[], fr_rbx_first_end[];
// CFA = %rbp + 16 given by an expression: not read as a record.
extern const char fr_cfa_expression[], fr_cfa_expression_end[];
// A record whose %rbp rule is then overwritten (DW_CFA_same_value) before the epilogue.
extern const char fr_rbp_forgotten[], fr_rbp_forgotten_body[], fr_rbp_forgotten_lost[], fr_rbp_forgotten_end[];
}

// Global labels inside the functions mark where their rows change.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl fr_standard, fr_standard_body, fr_standard_ret1, fr_standard_body2, fr_standard_ret2, fr_standard_end
  .type fr_standard, @function
fr_standard:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
fr_standard_body:
  test %edi, %edi
  je 1f
  .cfi_remember_state
  pop %rbp
fr_standard_ret1:
  .cfi_def_cfa %rsp, 8
  ret
1:
  .cfi_restore_state
fr_standard_body2:
  nop
  nop
  pop %rbp
fr_standard_ret2:
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
fr_standard_end:
  .size fr_standard, . - fr_standard

  .p2align 4
  .globl fr_signal, fr_signal_end
  .type fr_signal, @function
fr_signal:
  .cfi_startproc
  .cfi_signal_frame
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  nop
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
fr_signal_end:
  .size fr_signal, . - fr_signal

  .p2align 4
  .globl fr_rbx_first, fr_rbx_first_end
  .type fr_rbx_first, @function
fr_rbx_first:
  .cfi_startproc
  push %rbx
  .cfi_def_cfa_offset 16
  .cfi_offset %rbx, -16
  push %rbp
  .cfi_def_cfa_offset 24
  .cfi_offset %rbp, -24
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  nop
  pop %rbp
  .cfi_def_cfa %rsp, 16
  pop %rbx
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
fr_rbx_first_end:
  .size fr_rbx_first, . - fr_rbx_first

  .p2align 4
  .globl fr_cfa_expression, fr_cfa_expression_end
  .type fr_cfa_expression, @function
fr_cfa_expression:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_escape 0x0f, 0x02, 0x76, 0x10
  nop
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
fr_cfa_expression_end:
  .size fr_cfa_expression, . - fr_cfa_expression

  .p2align 4
  .globl fr_rbp_forgotten, fr_rbp_forgotten_body, fr_rbp_forgotten_lost, fr_rbp_forgotten_end
  .type fr_rbp_forgotten, @function
fr_rbp_forgotten:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
fr_rbp_forgotten_body:
  nop
  .cfi_same_value %rbp
fr_rbp_forgotten_lost:
  nop
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
fr_rbp_forgotten_end:
  .size fr_rbp_forgotten, . - fr_rbp_forgotten
  .popsection
)");

namespace profile {

std::vector<FrameRecordCase> FrameRecordCases() {
  return {
      {"prologue, body, two epilogues",
       fr_standard,
       fr_standard_end,
       {{fr_standard_body, fr_standard_ret1}, {fr_standard_body2, fr_standard_ret2}}},
      {"signal frame", fr_signal, fr_signal_end, {}},
      {"%rbx saved first", fr_rbx_first, fr_rbx_first_end, {}},
      {"CFA by expression", fr_cfa_expression, fr_cfa_expression_end, {}},
      {"%rbp rule overwritten",
       fr_rbp_forgotten,
       fr_rbp_forgotten_end,
       {{fr_rbp_forgotten_body, fr_rbp_forgotten_lost}}},
  };
}

}  // namespace profile
