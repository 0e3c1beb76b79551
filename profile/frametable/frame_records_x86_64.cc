// x86-64's frame-record rule: the call frame information alone says where %rbp is a frame pointer.
#include <dwarf.h>

#include "profile/frametable/frame_records.h"

namespace profile {
namespace {

// x86-64 DWARF register numbers.
constexpr int kRbp = 6;
constexpr int kReturnAddress = 16;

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

class X86_64Rule : public FrameRecordRule {
 public:
  AddressRange Record(Dwarf_Frame* frame, uint64_t start, uint64_t end) override {
    return IsFrameRecord(frame) ? AddressRange{start, end} : AddressRange{start, start};
  }
};

}  // namespace

std::unique_ptr<FrameRecordRule> X86_64FrameRecords() { return std::make_unique<X86_64Rule>(); }

}  // namespace profile
