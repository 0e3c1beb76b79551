#include "testing/frame_records_fixture.h"

// Global labels inside the functions mark where their rows change. GCC's shape: the CFA stays on
// sp, x29 and x30 are saved as a pair, and only the instruction that points x29 at the pair makes
// it a frame record.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl fr_standard, fr_standard_body, fr_standard_ret1, fr_standard_body2, fr_standard_ret2, fr_standard_end
  .type fr_standard, %function
fr_standard:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
fr_standard_body:
  cbz w0, 1f
  .cfi_remember_state
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
fr_standard_ret1:
  ret
1:
  .cfi_restore_state
fr_standard_body2:
  nop
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
fr_standard_ret2:
  ret
  .cfi_endproc
fr_standard_end:
  .size fr_standard, . - fr_standard

  .globl fr_x29_saved_only, fr_x29_saved_only_end
  .type fr_x29_saved_only, %function
fr_x29_saved_only:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  nop
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
fr_x29_saved_only_end:
  .size fr_x29_saved_only, . - fr_x29_saved_only

  .p2align 4
  .globl fr_signal, fr_signal_end
  .type fr_signal, %function
fr_signal:
  .cfi_startproc
  .cfi_signal_frame
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
  nop
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
fr_signal_end:
  .size fr_signal, . - fr_signal

  .p2align 4
  .globl fr_callee_saved_first, fr_callee_saved_first_body, fr_callee_saved_first_restored
  .globl fr_callee_saved_first_end
  .type fr_callee_saved_first, %function
fr_callee_saved_first:
  .cfi_startproc
  stp x19, x20, [sp, #-32]!
  .cfi_def_cfa_offset 32
  .cfi_offset 19, -32
  .cfi_offset 20, -24
  stp x29, x30, [sp, #16]
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  add x29, sp, #16
fr_callee_saved_first_body:
  nop
  ldp x29, x30, [sp, #16]
  .cfi_restore 30
  .cfi_restore 29
fr_callee_saved_first_restored:
  ldp x19, x20, [sp], #32
  .cfi_restore 20
  .cfi_restore 19
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
fr_callee_saved_first_end:
  .size fr_callee_saved_first, . - fr_callee_saved_first

  .p2align 4
  .globl fr_cfa_expression, fr_cfa_expression_end
  .type fr_cfa_expression, %function
fr_cfa_expression:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
  .cfi_escape 0x0f, 0x02, 0x8d, 0x10
  nop
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa 31, 0
  ret
  .cfi_endproc
fr_cfa_expression_end:
  .size fr_cfa_expression, . - fr_cfa_expression

  .p2align 4
  .globl fr_x29_forgotten, fr_x29_forgotten_body, fr_x29_forgotten_lost, fr_x29_forgotten_end
  .type fr_x29_forgotten, %function
fr_x29_forgotten:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
fr_x29_forgotten_body:
  nop
  .cfi_same_value 29
fr_x29_forgotten_lost:
  nop
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
fr_x29_forgotten_end:
  .size fr_x29_forgotten, . - fr_x29_forgotten

  .p2align 4
  .globl fr_x29_unset, fr_x29_unset_end
  .type fr_x29_unset, %function
fr_x29_unset:
  .cfi_startproc
  stp x29, x30, [sp, #-32]!
  .cfi_def_cfa_offset 32
  .cfi_offset 29, -32
  .cfi_offset 30, -24
  add x29, sp, #16
  nop
  ldp x29, x30, [sp], #32
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
fr_x29_unset_end:
  .size fr_x29_unset, . - fr_x29_unset

  .p2align 4
  .globl fr_pair_reversed, fr_pair_reversed_end
  .type fr_pair_reversed, %function
fr_pair_reversed:
  .cfi_startproc
  stp x30, x29, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 30, -16
  .cfi_offset 29, -8
  add x29, sp, #8
  nop
  ldp x30, x29, [sp], #16
  .cfi_restore 29
  .cfi_restore 30
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
fr_pair_reversed_end:
  .size fr_pair_reversed, . - fr_pair_reversed

  .p2align 4
  .globl fr_signed, fr_signed_body, fr_signed_restored, fr_signed_end
  .type fr_signed, %function
fr_signed:
  .cfi_startproc
  hint #25
  .cfi_negate_ra_state
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
fr_signed_body:
  nop
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
fr_signed_restored:
  hint #29
  .cfi_negate_ra_state
  ret
  .cfi_endproc
fr_signed_end:
  .size fr_signed, . - fr_signed
  .popsection
)");

extern "C" {
// stp x29, x30, [sp, #-16]!; mov x29, sp; a body; two epilogues (ldp x29, x30; ret), the first
// inside remember/restore state. A record from after the mov up to each ret: the ldp still runs
// in it.
extern const char fr_standard[], fr_standard_body[], fr_standard_ret1[], fr_standard_body2[], fr_standard_ret2[],
    fr_standard_end[];
// Right after fr_standard, the pair saved as there but x29 never set, as in code built without
// frame pointers: no record (fr_standard's x29 is not this function's).
extern const char fr_x29_saved_only[], fr_x29_saved_only_end[];
// The same frame, marked as a signal frame: never a record.
extern const char fr_signal[], fr_signal_end[];
// x19 and x20 saved above the pair, x29 = sp + 16 = CFA - 16: a record until the pair's restore.
extern const char fr_callee_saved_first[], fr_callee_saved_first_body[], fr_callee_saved_first_restored[],
    fr_callee_saved_first_end[];
// The same rows with the CFA given by an expression: not read as a record.
extern const char fr_cfa_expression[], fr_cfa_expression_end[];
// A record whose x29 rule is then overwritten (DW_CFA_same_value) before the epilogue.
extern const char fr_x29_forgotten[], fr_x29_forgotten_body[], fr_x29_forgotten_lost[], fr_x29_forgotten_end[];
// The pair saved, but x29 pointed 16 bytes above it, as code without frame pointers may use x29.
extern const char fr_x29_unset[], fr_x29_unset_end[];
// x30 below x29: [x29 + 8] is not the return address.
extern const char fr_pair_reversed[], fr_pair_reversed_end[];
// The return address signed (paciasp, hint #25) before it is saved: still a record.
extern const char fr_signed[], fr_signed_body[], fr_signed_restored[], fr_signed_end[];
}

namespace profile {

std::vector<FrameRecordCase> FrameRecordCases() {
  return {
      {"prologue, body, two epilogues",
       fr_standard,
       fr_standard_end,
       {{fr_standard_body, fr_standard_ret1}, {fr_standard_body2, fr_standard_ret2}}},
      {"x29 saved, never set", fr_x29_saved_only, fr_x29_saved_only_end, {}},
      {"signal frame", fr_signal, fr_signal_end, {}},
      {"x19, x20 saved first",
       fr_callee_saved_first,
       fr_callee_saved_first_end,
       {{fr_callee_saved_first_body, fr_callee_saved_first_restored}}},
      {"CFA by expression", fr_cfa_expression, fr_cfa_expression_end, {}},
      {"x29 rule overwritten",
       fr_x29_forgotten,
       fr_x29_forgotten_end,
       {{fr_x29_forgotten_body, fr_x29_forgotten_lost}}},
      {"x29 not at the pair", fr_x29_unset, fr_x29_unset_end, {}},
      {"x30 below x29", fr_pair_reversed, fr_pair_reversed_end, {}},
      {"signed return address", fr_signed, fr_signed_end, {{fr_signed_body, fr_signed_restored}}},
  };
}

}  // namespace profile
