// Where the executable's functions keep a frame record, from its .eh_frame as libdw reads it.
#include <dwarf.h>

#include <algorithm>
#include <cstdlib>

#include "profile/frametable/frame_table_build.h"

namespace profile {
namespace {

// x86-64 DWARF register numbers.
constexpr int kRbp = 6;
constexpr int kReturnAddress = 16;

// Whether the caller's `reg` is saved at CFA + offset.
bool SavedAt(Dwarf_Frame* frame, int reg, int64_t offset) {
  Dwarf_Op mem[3];
  Dwarf_Op* ops = nullptr;
  size_t n = 0;
  return dwarf_frame_register(frame, reg, mem, &ops, &n) == 0 && n == 2 && ops[0].atom == DW_OP_call_frame_cfa &&
         ops[1].atom == DW_OP_plus_uconst && ops[1].number == static_cast<Dwarf_Word>(offset);
}

// CFA = %rbp + 16, the caller's %rbp at CFA - 16 and the return address at CFA - 8: then [%rbp]
// and [%rbp + 8] are exactly what libgcc's unwinder would compute. A CFA given by an expression is
// a no even where it computes the same.
bool IsFrameRecord(Dwarf_Frame* frame) {
  bool signal = true;
  if (dwarf_frame_info(frame, nullptr, nullptr, &signal) != kReturnAddress || signal) return false;
  Dwarf_Op* cfa = nullptr;
  size_t n = 0;
  if (dwarf_frame_cfa(frame, &cfa, &n) != 0 || n != 1 || cfa[0].atom != DW_OP_bregx || cfa[0].number != kRbp ||
      cfa[0].number2 != 16) {
    return false;
  }
  return SavedAt(frame, kRbp, -16) && SavedAt(frame, kReturnAddress, -8);
}

}  // namespace

std::vector<AddressRange> FindFrameRecords(Dwarf_CFI* cfi, const std::vector<AddressRange>& code) {
  std::vector<AddressRange> out;
  for (size_t i = 0; cfi != nullptr && i < code.size(); ++i) {
    // Row by row; between entries, byte by byte (only padding and code without entries lies there).
    for (uint64_t at = code[i].first; at < code[i].second;) {
      Dwarf_Frame* frame = nullptr;
      if (dwarf_cfi_addrframe(cfi, at, &frame) != 0) {
        ++at;
        continue;
      }
      Dwarf_Addr end = 0;
      dwarf_frame_info(frame, nullptr, &end, nullptr);
      end = std::max<Dwarf_Addr>(end, at + 1);
      if (IsFrameRecord(frame)) {
        if (!out.empty() && out.back().second == at) {
          out.back().second = end;
        } else {
          out.emplace_back(at, end);
        }
      }
      std::free(frame);
      at = end;
    }
  }
  return out;
}

}  // namespace profile
