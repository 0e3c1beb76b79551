/*
 * Decides from .eh_frame bytes whether a return address lies where %rbp heads a standard frame.
 * HasFrameRecordAt checks the CIE header, runs the CIE's instructions into a Row, then runs the
 * FDE's on a copy of it and compares the outcome with the single accepted layout. Run takes its
 * operands from a bounds-checked Reader, whose failure sticks in ok, so several fields can be read
 * before one test. Encodings that are not handled give false.
 */
#include "profile/unwind/frame_record.h"

#include <cstddef>
#include <cstring>

namespace profile {
namespace {

constexpr uint64_t kRbp = 6;
constexpr uint64_t kRsp = 7;
constexpr uint64_t kReturnAddress = 16;
constexpr size_t kBadSize = ~size_t{0};

struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;

  uint64_t Fixed(size_t n) {
    if (static_cast<size_t>(end - p) < n) return Fail();
    uint64_t v = 0;
    std::memcpy(&v, p, n);  // little-endian
    p += n;
    return v;
  }
  // LEB128; *bits gets how many bits the encoding held.
  uint64_t Leb(unsigned* bits) {
    uint64_t v = 0;
    // Shifts run from 0 to 63, so ten bytes at most; a longer or truncated encoding fails.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p == end) break;
      unsigned char b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        *bits = shift + 7;
        return v;
      }
    }
    *bits = 64;
    return Fail();
  }
  uint64_t Uleb() {
    unsigned bits;
    return Leb(&bits);
  }
  int64_t Sleb() {
    unsigned bits;
    uint64_t v = Leb(&bits);
    // Sign-extends from the last group's top bit: the byte 0x78 gives v = 0x78 and bits = 7, bit 6
    // is set, so bits 7 and up are filled and the result is -8. A ten-byte encoding has no bits
    // left to fill, and shifting by 64 or more would be undefined.
    if (bits < 64 && ((v >> (bits - 1)) & 1) != 0) v |= ~uint64_t{0} << bits;
    return static_cast<int64_t>(v);
  }
  void Skip(uint64_t n) {
    if (static_cast<uint64_t>(end - p) < n) {
      Fail();
    } else {
      p += n;
    }
  }
  // Moving p to end stops Run's loop and makes later non-empty reads fail as well.
  uint64_t Fail() {
    ok = false;
    p = end;
    return 0;
  }
};

// Bytes of a pointer in the given encoding, or kBadSize for those not expected here.
size_t EncodedSize(unsigned enc) {
  if ((enc & 0x70) == 0x50) return kBadSize;  // aligned
  switch (enc & 0x0f) {
    case 0x00:
    case 0x04:
    case 0x0c:
      return 8;
    case 0x02:
    case 0x0a:
      return 2;
    case 0x03:
    case 0x0b:
      return 4;
    default:
      return kBadSize;
  }
}

// Only the rules that decide the answer are kept; any other rule is just "something else".
struct Rule {
  bool atOffset = false;
  int64_t offset = 0;
  bool operator==(const Rule&) const = default;
};

struct Row {
  bool cfaIsRegister = true;
  uint64_t cfaRegister = kRsp;
  int64_t cfaOffset = 0;
  Rule rbp;
  Rule returnAddress;

  // Rules for other registers are dropped, but callers must still read their operands to stay in
  // step with the instruction stream.
  void Set(uint64_t reg, Rule rule) {
    if (reg == kRbp) rbp = rule;
    if (reg == kReturnAddress) returnAddress = rule;
  }
};

struct Program {
  uint64_t codeAlign;
  int64_t dataAlign;
  const Row* initial;  // the row after the CIE's instructions, for DW_CFA_restore
};

// Runs call frame instructions the way libgcc does: up to the row that covers ra - 1.
bool Run(Reader r, const Program& prog, uintptr_t ra, uintptr_t* loc, Row* row) {
  constexpr size_t kMaxRemembered = 8;
  Row remembered[kMaxRemembered];
  size_t depth = 0;
  auto restore = [&](uint64_t reg) {
    if (reg == kRbp) row->rbp = prog.initial->rbp;
    if (reg == kReturnAddress) row->returnAddress = prog.initial->returnAddress;
  };
  // The strict comparison selects the row of the call, at ra - 1. With ra = 0x105 and loc = 0x100,
  // an advance of 4 lets the following rules apply, while an advance of 5 ends the loop before
  // them.
  while (r.p < r.end && *loc < ra) {
    unsigned op = r.Fixed(1);
    unsigned low = op & 0x3f;
    switch (op & 0xc0) {
      case 0x40:  // DW_CFA_advance_loc
        *loc += low * prog.codeAlign;
        continue;
      case 0x80: {  // DW_CFA_offset
        // Stored offsets are factored: operand 2 with a dataAlign of -8 gives -16, the slot
        // expected for %rbp.
        int64_t off = static_cast<int64_t>(r.Uleb()) * prog.dataAlign;
        row->Set(low, Rule{true, off});
        continue;
      }
      case 0xc0:  // DW_CFA_restore
        restore(low);
        continue;
    }
    switch (op) {
      case 0x00:  // DW_CFA_nop
        break;
      case 0x02:  // DW_CFA_advance_loc1
      case 0x03:  // DW_CFA_advance_loc2
      case 0x04:  // DW_CFA_advance_loc4
        *loc += r.Fixed(op == 0x02 ? 1 : op == 0x03 ? 2 : 4) * prog.codeAlign;
        break;
      case 0x05: {  // DW_CFA_offset_extended
        // Read in its own statement because the register precedes the offset in the data and the
        // evaluation order of function arguments is unspecified.
        uint64_t reg = r.Uleb();
        row->Set(reg, Rule{true, static_cast<int64_t>(r.Uleb()) * prog.dataAlign});
        break;
      }
      case 0x11: {  // DW_CFA_offset_extended_sf
        uint64_t reg = r.Uleb();
        row->Set(reg, Rule{true, r.Sleb() * prog.dataAlign});
        break;
      }
      case 0x06:  // DW_CFA_restore_extended
        restore(r.Uleb());
        break;
      case 0x07:  // DW_CFA_undefined
      case 0x08:  // DW_CFA_same_value
        row->Set(r.Uleb(), Rule{});
        break;
      case 0x09:  // DW_CFA_register
      case 0x14:  // DW_CFA_val_offset
      case 0x2f: {  // DW_CFA_GNU_negative_offset_extended
        uint64_t reg = r.Uleb();
        r.Uleb();
        row->Set(reg, Rule{});
        break;
      }
      case 0x15: {  // DW_CFA_val_offset_sf
        uint64_t reg = r.Uleb();
        r.Sleb();
        row->Set(reg, Rule{});
        break;
      }
      case 0x10:    // DW_CFA_expression
      case 0x16: {  // DW_CFA_val_expression
        uint64_t reg = r.Uleb();
        r.Skip(r.Uleb());
        row->Set(reg, Rule{});
        break;
      }
      case 0x0a:  // DW_CFA_remember_state
        if (depth == kMaxRemembered) return false;
        remembered[depth++] = *row;
        break;
      case 0x0b:  // DW_CFA_restore_state (the CFA rule too, as libgcc does)
        if (depth == 0) return false;
        *row = remembered[--depth];
        break;
      case 0x0c:  // DW_CFA_def_cfa
        row->cfaIsRegister = true;
        row->cfaRegister = r.Uleb();
        row->cfaOffset = static_cast<int64_t>(r.Uleb());
        break;
      case 0x12:  // DW_CFA_def_cfa_sf
        row->cfaIsRegister = true;
        row->cfaRegister = r.Uleb();
        row->cfaOffset = r.Sleb() * prog.dataAlign;
        break;
      // The offset stays as it was: after push %rbp the CFA is %rsp + 16, and after mov %rsp,%rbp
      // this opcode makes it %rbp + 16, the accepted form.
      case 0x0d:  // DW_CFA_def_cfa_register
        row->cfaIsRegister = true;
        row->cfaRegister = r.Uleb();
        break;
      case 0x0e:  // DW_CFA_def_cfa_offset
        row->cfaOffset = static_cast<int64_t>(r.Uleb());
        break;
      case 0x13:  // DW_CFA_def_cfa_offset_sf
        row->cfaOffset = r.Sleb() * prog.dataAlign;
        break;
      case 0x0f:  // DW_CFA_def_cfa_expression
        row->cfaIsRegister = false;
        r.Skip(r.Uleb());
        break;
      case 0x2e:  // DW_CFA_GNU_args_size: no bearing on the frame's registers
        r.Uleb();
        break;
      default:  // DW_CFA_set_loc and anything unknown
        return false;
    }
    if (!r.ok) return false;
  }
  // The opcodes of the first switch bypass the check above through continue; a failed read there
  // ends the loop, and this return reports it.
  return r.ok;
}

uint32_t Word(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool HasFrameRecordAt(const unsigned char* fde, uintptr_t funcStart, uintptr_t ra) {
  uint32_t fdeLength = Word(fde);
  uint32_t cieOffset = Word(fde + 4);
  // A length of 0xffffffff announces the 64-bit format, which is not read here. An ID of 0 marks a
  // CIE, so it rules out an FDE here and is required of the CIE below.
  if (fdeLength < 4 || fdeLength == 0xffffffff || cieOffset == 0) return false;
  // The offset counts back from its own field at fde + 4, not from the start of the entry.
  const unsigned char* cie = fde + 4 - cieOffset;
  uint32_t cieLength = Word(cie);
  if (cieLength < 4 || cieLength == 0xffffffff || Word(cie + 4) != 0) return false;

  Reader c{cie + 8, cie + 4 + cieLength};
  unsigned version = c.Fixed(1);
  if (version != 1 && version != 3) return false;
  const auto* augmentation = reinterpret_cast<const char*>(c.p);
  // If no terminator comes before end, augLength + 1 exceeds what is left, so Skip fails and the
  // c.ok test returns before the string is examined.
  size_t augLength = strnlen(augmentation, static_cast<size_t>(c.end - c.p));
  c.Skip(augLength + 1);
  // Braced initializers are evaluated left to right, which matches the stored order of the two
  // alignments.
  Program prog{c.Uleb(), c.Sleb(), nullptr};
  uint64_t raColumn = version == 1 ? c.Fixed(1) : c.Uleb();
  if (!c.ok || raColumn != kReturnAddress) return false;
  unsigned pointerEncoding = 0;  // absolute
  bool hasAugmentationData = augmentation[0] == 'z';
  if (hasAugmentationData) {
    uint64_t size = c.Uleb();
    Reader data{c.p, c.p + size};
    if (size > static_cast<uint64_t>(c.end - c.p)) return false;
    // The letters give the order of the items in data, so the L and P items must be stepped over
    // to reach a later R.
    for (const char* a = augmentation + 1; *a != '\0'; ++a) {
      if (*a == 'L') {
        data.Fixed(1);
      } else if (*a == 'R') {
        pointerEncoding = data.Fixed(1);
      } else if (*a == 'P') {
        size_t n = EncodedSize(data.Fixed(1));
        if (n == kBadSize) return false;
        data.Skip(n);
      } else {
        return false;  // 'S' marks a signal frame; others are unknown
      }
    }
    if (!data.ok) return false;
    c.p = data.end;
  } else if (augLength != 0) {
    return false;
  }
  size_t pointerSize = EncodedSize(pointerEncoding);
  if (pointerSize == kBadSize) return false;

  Row initial;
  uintptr_t loc = funcStart;
  // During the CIE run this points to the row being built, so a restore there copies a rule onto
  // itself; during the FDE run it points to the finished initial row.
  prog.initial = &initial;
  if (!Run(c, prog, ra, &loc, &initial)) return false;

  Reader f{fde + 8, fde + 4 + fdeLength};
  f.Skip(2 * pointerSize);  // the code range, already known
  if (hasAugmentationData) f.Skip(f.Uleb());
  if (!f.ok) return false;
  Row row = initial;
  loc = funcStart;
  if (!Run(f, prog, ra, &loc, &row)) return false;
  return row.cfaIsRegister && row.cfaRegister == kRbp && row.cfaOffset == 16 &&
         row.rbp == Rule{true, -16} && row.returnAddress == Rule{true, -8};
}

}  // namespace profile
