// Hand-written functions whose call frame information is known to the byte, for the build step's
// frame-record ranges. Never called: only their addresses matter.
#pragma once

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
