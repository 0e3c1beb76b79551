// Where the executable's functions keep a frame record, from its .eh_frame as libdw reads it, by
// the rule of the file's machine (frame_records_<arch>.cc).
#include "profile/frametable/frame_records.h"

#include <dwarf.h>

#include <algorithm>
#include <cstdlib>

#include "profile/frametable/frame_table_build.h"

namespace profile {

bool SavedAt(Dwarf_Frame* frame, int reg, int64_t offset) {
  Dwarf_Op mem[3];
  Dwarf_Op* ops = nullptr;
  size_t n = 0;
  return dwarf_frame_register(frame, reg, mem, &ops, &n) == 0 && n == 2 && ops[0].atom == DW_OP_call_frame_cfa &&
         ops[1].atom == DW_OP_plus_uconst && ops[1].number == static_cast<Dwarf_Word>(offset);
}

std::vector<AddressRange> FindFrameRecords(Elf* elf, Dwarf_CFI* cfi, const std::vector<AddressRange>& code) {
  std::vector<AddressRange> out;
  GElf_Ehdr ehdr;
  if (cfi == nullptr || gelf_getehdr(elf, &ehdr) == nullptr) return out;
  std::unique_ptr<FrameRecordRule> rule;
  if (ehdr.e_machine == EM_X86_64) {
    rule = X86_64FrameRecords();
  } else if (ehdr.e_machine == EM_AARCH64) {
    rule = Aarch64FrameRecords(elf);
  } else {
    return out;
  }
  for (size_t i = 0; i < code.size(); ++i) {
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
      const AddressRange record = rule->Record(frame, at, end);
      if (record.first < record.second) {
        if (!out.empty() && out.back().second == record.first) {
          out.back().second = record.second;
        } else {
          out.push_back(record);
        }
      }
      std::free(frame);
      at = end;
    }
  }
  return out;
}

}  // namespace profile
