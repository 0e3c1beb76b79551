// Where the executable's functions keep a frame record, from its .eh_frame as libdw reads it.
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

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

std::vector<AddressRange> FindFrameRecords(const std::string& path) {
  std::vector<AddressRange> out;
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  Dwarf_CFI* cfi = elf != nullptr ? dwarf_getcfi_elf(elf) : nullptr;
  size_t segments = 0;
  const bool ok = cfi != nullptr && elf_getphdrnum(elf, &segments) == 0;
  for (size_t i = 0; ok && i < segments; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) {
      continue;
    }
    // Row by row; between entries, byte by byte (only padding and code without entries lies there).
    for (uint64_t at = ph.p_vaddr; at < ph.p_vaddr + ph.p_memsz;) {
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
  if (cfi != nullptr) dwarf_cfi_end(cfi);
  elf_end(elf);
  close(fd);
  return out;
}

}  // namespace profile
