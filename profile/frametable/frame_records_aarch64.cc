// aarch64's frame-record rule. GCC keeps the CFA on sp + N and says where x29 and x30 are saved
// (CFA - M, CFA - M + 8) whether or not x29 is then made the frame pointer: code built without
// frame pointers saves x29 as any callee-saved register. A frame record is the pair once the
// instruction that points x29 at it has run: `add x29, sp, #k` (`mov x29, sp` is k = 0) with
// N - k = M. x29 keeps that value to the end of the function, epilogues inside remember/restore
// state included, as long as the rows say it is saved there.
#include <dwarf.h>

#include <algorithm>
#include <cstring>

#include "profile/frametable/frame_records.h"

namespace profile {
namespace {

// aarch64 DWARF register numbers.
constexpr int kX29 = 29;
constexpr int kX30 = 30;
constexpr int kSp = 31;

// Encoded pointers of .eh_frame_hdr as GNU ld writes them.
constexpr unsigned char kUdata4 = 0x03, kSdata4 = 0x0b, kPcrel = 0x10, kDatarel = 0x30;

// The file's bytes at virtual addresses, through its loaded segments.
class Image {
 public:
  explicit Image(Elf* elf) {
    size_t size = 0;
    const char* raw = elf_rawfile(elf, &size);
    size_t segments = 0;
    if (raw == nullptr || elf_getphdrnum(elf, &segments) != 0) return;
    for (size_t i = 0; i < segments; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_offset > size ||
          ph.p_filesz > size - ph.p_offset) {
        continue;
      }
      if (ph.p_type == PT_LOAD) loads_.push_back({ph.p_vaddr, ph.p_filesz, raw + ph.p_offset});
      if (ph.p_type == PT_GNU_EH_FRAME) hdr_ = {ph.p_vaddr, ph.p_filesz, raw + ph.p_offset};
    }
  }

  // The little-endian word of 4 bytes at `address`; false outside the file's contents.
  bool Word(uint64_t address, uint32_t* out) const {
    for (const Segment& s : loads_) {
      if (address >= s.vaddr && address - s.vaddr + 4 <= s.size) {
        const auto* b = reinterpret_cast<const unsigned char*>(s.bytes + (address - s.vaddr));
        *out = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        return true;
      }
    }
    return false;
  }

  // Where each FDE's code starts, ascending, from .eh_frame_hdr's search table; empty where the
  // file has none or encodes it otherwise than GNU ld does.
  std::vector<uint64_t> FdeStarts() const {
    std::vector<uint64_t> starts;
    const auto* b = reinterpret_cast<const unsigned char*>(hdr_.bytes);
    if (b == nullptr || hdr_.size < 12 || b[0] != 1 || (b[1] & 0x0f) != kSdata4 || b[2] != kUdata4 ||
        b[3] != (kDatarel | kSdata4) || (b[1] & 0x70) != kPcrel) {
      return starts;
    }
    uint32_t count = 0;
    std::memcpy(&count, b + 8, 4);
    if (count > (hdr_.size - 12) / 8) return starts;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t start = 0;
      std::memcpy(&start, b + 12 + 8 * size_t{i}, 4);
      starts.push_back(hdr_.vaddr + static_cast<int64_t>(start));
    }
    std::sort(starts.begin(), starts.end());
    return starts;
  }

 private:
  struct Segment {
    uint64_t vaddr = 0;
    uint64_t size = 0;
    const char* bytes = nullptr;
  };
  std::vector<Segment> loads_;
  Segment hdr_;
};

// `add x29, sp, #imm12 {, lsl #12}`: k, or -1 for any other instruction.
int64_t FramePointerSetOffset(uint32_t insn) {
  if ((insn & 0xff8003ff) != 0x910003fd) return -1;
  const int64_t imm = (insn >> 10) & 0xfff;
  return (insn & (1u << 22)) != 0 ? imm << 12 : imm;
}

// Where x29 is saved, relative to the CFA; false if not by a plain offset.
bool SavedOffset(Dwarf_Frame* frame, int reg, int64_t* offset) {
  Dwarf_Op mem[3];
  Dwarf_Op* ops = nullptr;
  size_t n = 0;
  if (dwarf_frame_register(frame, reg, mem, &ops, &n) != 0 || n != 2 || ops[0].atom != DW_OP_call_frame_cfa ||
      ops[1].atom != DW_OP_plus_uconst) {
    return false;
  }
  *offset = static_cast<int64_t>(ops[1].number);
  return true;
}

class Aarch64Rule : public FrameRecordRule {
 public:
  explicit Aarch64Rule(Elf* elf) : image_(elf), fdeStarts_(image_.FdeStarts()) {}

  AddressRange Record(Dwarf_Frame* frame, uint64_t start, uint64_t end) override {
    const AddressRange none{start, start};
    // A new function: its x29 has not been set yet.
    while (nextFde_ < fdeStarts_.size() && fdeStarts_[nextFde_] <= start) {
      ++nextFde_;
      pointsAt_ = kUnset;
    }
    bool signal = true;
    Dwarf_Op* cfa = nullptr;
    size_t n = 0;
    if (fdeStarts_.empty() || dwarf_frame_info(frame, nullptr, nullptr, &signal) != kX30 || signal ||
        dwarf_frame_cfa(frame, &cfa, &n) != 0 || n != 1 || cfa[0].atom != DW_OP_bregx ||
        (cfa[0].number != kSp && cfa[0].number != kX29)) {
      pointsAt_ = kUnset;
      return none;
    }
    const auto cfaOffset = static_cast<int64_t>(cfa[0].number2);
    int64_t saved = 0;
    const bool pair = SavedOffset(frame, kX29, &saved) && SavedAt(frame, kX30, saved + 8);
    if (cfa[0].number == kX29) {
      // CFA = x29 + N: x29 points at CFA - N, the pair's slot or not.
      return pair && saved == -cfaOffset ? AddressRange{start, end} : none;
    }
    uint64_t from = start;
    if (pointsAt_ == kUnset || !pair || pointsAt_ != saved) {
      // The instruction in this row that points x29 at the pair; the record starts after it.
      from = end;
      for (uint64_t at = start; pair && at + 4 <= end; at += 4) {
        uint32_t insn = 0;
        if (!image_.Word(at, &insn)) break;
        const int64_t k = FramePointerSetOffset(insn);
        if (k >= 0 && k - cfaOffset == saved) {
          pointsAt_ = saved;
          from = at + 4;
          break;
        }
      }
    }
    return from < end ? AddressRange{from, end} : none;
  }

 private:
  static constexpr int64_t kUnset = 1;  // no pair lies above the CFA
  Image image_;
  std::vector<uint64_t> fdeStarts_;
  size_t nextFde_ = 0;
  int64_t pointsAt_ = kUnset;  // where x29 points in this function, relative to the CFA
};

}  // namespace

std::unique_ptr<FrameRecordRule> Aarch64FrameRecords(Elf* elf) { return std::make_unique<Aarch64Rule>(elf); }

}  // namespace profile
