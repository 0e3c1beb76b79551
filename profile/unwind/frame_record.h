// Reads an x86-64 .eh_frame entry to tell whether a frame can be followed by frame pointer.
// Reads memory only: no allocation, no lock, safe in a signal handler.
#pragma once

#include <cstdint>

namespace profile {

// Whether, by the call frame information of the FDE `fde` (covering code from `funcStart`), the
// frame of a function at return address `ra` is a standard frame record: CFA = %rbp + 16, with
// the caller's %rbp saved at CFA - 16 and the return address at CFA - 8. Then [%rbp] and
// [%rbp + 8] are exactly the caller's %rbp and return address that libgcc's unwinder computes.
// Anything this reader does not know (expressions, signal frames, other encodings) is a no.
bool HasFrameRecordAt(const unsigned char* fde, uintptr_t funcStart, uintptr_t ra);

}  // namespace profile
