// Build time, inside frametable/: the frame-record rule of each architecture the generator reads,
// chosen by the ELF file's machine (FindFrameRecords in frame_records.cc).
#pragma once

#include <elfutils/libdw.h>
#include <gelf.h>

#include <memory>
#include <vector>

#include "profile/symbolize/frame_table_writer.h"

namespace profile {

// Whether the caller's `reg` is saved at CFA + offset.
bool SavedAt(Dwarf_Frame* frame, int reg, int64_t offset);

// Where, by the call frame information's row [start, end) of `frame`, the frame keeps a record:
// [x29] or [%rbp] holds the caller's frame pointer and the next word the return address, exactly
// as libgcc's unwinder would compute them. Rows come in ascending order.
class FrameRecordRule {
 public:
  virtual ~FrameRecordRule() = default;
  // The part of [start, end) that is a frame record (empty where none is).
  virtual AddressRange Record(Dwarf_Frame* frame, uint64_t start, uint64_t end) = 0;
};

// CFA = %rbp + 16, the caller's %rbp at CFA - 16 and the return address at CFA - 8.
std::unique_ptr<FrameRecordRule> X86_64FrameRecords();

// x29 and x30 saved as a pair and x29 pointing at it: the CFA on x29 says so itself; GCC keeps the
// CFA on sp, so the instruction that sets x29 (add x29, sp, #k) is read from `elf`'s code.
std::unique_ptr<FrameRecordRule> Aarch64FrameRecords(Elf* elf);

}  // namespace profile
