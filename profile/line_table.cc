#include "profile/line_table.h"

#include <dwarf.h>

#include <algorithm>
#include <cstring>

namespace profile {
namespace {

// Bounds-checked little-endian reader; any overrun makes ok() false and reads zeros after it.
class Reader {
 public:
  Reader(std::string_view data, size_t at) : data_(data), at_(at), ok_(at <= data.size()) {}

  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  void Limit(size_t end) {
    if (end < data_.size()) data_ = data_.substr(0, end);
    ok_ = ok_ && at_ <= data_.size();
  }

  uint64_t Fixed(int bytes) {
    if (!Need(static_cast<size_t>(bytes))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(data_[at_ + i])} << (8 * i);
    at_ += static_cast<size_t>(bytes);
    return v;
  }
  uint8_t Byte() {
    if (ok_ && at_ < data_.size()) return static_cast<uint8_t>(data_[at_++]);
    ok_ = false;
    return 0;
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0; Need(1); shift += 7) {
      uint8_t b = static_cast<uint8_t>(data_[at_++]);
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return 0;
  }
  std::string_view CString() {
    size_t end = data_.find('\0', at_);
    if (!ok_ || end == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    std::string_view s = data_.substr(at_, end - at_);
    at_ = end + 1;
    return s;
  }
  void Skip(uint64_t n) {
    if (Need(n)) at_ += n;
  }

 private:
  bool Need(uint64_t n) {
    if (ok_ && n <= data_.size() - at_) return true;
    ok_ = false;
    return false;
  }

  std::string_view data_;
  size_t at_;
  bool ok_;
};

std::string_view StringAt(std::string_view section, uint64_t offset) {
  if (offset >= section.size()) return {};
  section.remove_prefix(offset);
  return section.substr(0, section.find('\0'));
}

// One field of a DWARF 5 directory or file entry: a string, a number, or something skipped.
bool ReadForm(Reader& r, uint64_t form, int offsetSize, const LineSections& s, std::string_view* text,
              uint64_t* number) {
  switch (form) {
    case DW_FORM_string: *text = r.CString(); break;
    case DW_FORM_line_strp: *text = StringAt(s.lineStr, r.Fixed(offsetSize)); break;
    case DW_FORM_strp: *text = StringAt(s.str, r.Fixed(offsetSize)); break;
    case DW_FORM_udata: *number = r.Uleb(); break;
    case DW_FORM_data1: *number = r.Fixed(1); break;
    case DW_FORM_data2: *number = r.Fixed(2); break;
    case DW_FORM_data4: *number = r.Fixed(4); break;
    case DW_FORM_data8: *number = r.Fixed(8); break;
    case DW_FORM_data16: r.Skip(16); break;
    case DW_FORM_block: r.Skip(r.Uleb()); break;
    default: return false;
  }
  return r.ok();
}

std::string JoinPath(std::string_view dir, bool haveDir, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  std::string path;
  if (haveDir) {
    path.assign(dir);
    path += '/';
  }
  path += name;
  return path;
}

std::string_view SectionData(Elf* elf, std::string_view wanted) {
  GElf_Shdr shdr;
  Elf_Scn* scn = FindSection(elf, wanted, &shdr);
  Elf_Data* data = scn != nullptr && (shdr.sh_flags & SHF_COMPRESSED) == 0 ? elf_getdata(scn, nullptr) : nullptr;
  return data != nullptr && data->d_buf != nullptr ? std::string_view(static_cast<const char*>(data->d_buf), data->d_size)
                                                   : std::string_view();
}

}  // namespace

Elf_Scn* FindSection(Elf* elf, std::string_view wanted, GElf_Shdr* shdr) {
  size_t strndx = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &strndx) != 0) return nullptr;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    const char* name = gelf_getshdr(scn, shdr) != nullptr ? elf_strptr(elf, strndx, shdr->sh_name) : nullptr;
    if (name != nullptr && wanted == name) return scn;
  }
  return nullptr;
}

LineSections ReadLineSections(Elf* elf) {
  return {SectionData(elf, ".debug_line"), SectionData(elf, ".debug_line_str"), SectionData(elf, ".debug_str")};
}

bool LineTable::Decode(const LineSections& s, uint64_t offset, const char* compDir, int addressSize) {
  files_.clear();
  rows_.clear();
  blocks_.clear();
  Reader r(s.line, offset);
  uint64_t length = r.Fixed(4);
  int offsetSize = 4;
  if (length == 0xffffffff) {
    length = r.Fixed(8);
    offsetSize = 8;
  }
  if (!r.ok() || length > s.line.size() - r.at()) return false;
  const size_t unitEnd = r.at() + length;
  r.Limit(unitEnd);  // the header's reads stay inside the unit
  const unsigned version = static_cast<unsigned>(r.Fixed(2));
  if (version < 2 || version > 5) return false;
  if (version >= 5 && (r.Byte() != addressSize || r.Byte() != 0)) return false;
  const uint64_t headerLength = r.Fixed(offsetSize);
  const size_t programStart = r.at() + headerLength;
  const unsigned minInstLength = r.Byte();
  if (version >= 4 && r.Byte() != 1) return false;  // VLIW operation indexes: leave to libdw
  r.Byte();  // default is_stmt: rows are kept whatever their is_stmt, as libdw keeps them
  const int lineBase = static_cast<int8_t>(r.Byte());
  const unsigned lineRange = r.Byte();
  const unsigned opcodeBase = r.Byte();
  std::vector<uint8_t> opcodeLengths(opcodeBase > 0 ? opcodeBase : 1, 0);
  for (unsigned i = 1; i < opcodeBase; ++i) opcodeLengths[i] = r.Byte();
  if (!r.ok() || lineRange == 0 || opcodeBase == 0) return false;

  // Directories, then files. Before version 5 directory 0 is the unit's directory and file 0 does
  // not exist ("???" in libdw); from version 5 on both lists start at entry 0.
  std::vector<std::string_view> dirs;
  std::vector<bool> haveDir;
  if (version < 5) {
    dirs.push_back(compDir != nullptr ? std::string_view(compDir) : std::string_view());
    haveDir.push_back(compDir != nullptr);
    for (std::string_view d; r.ok() && !(d = r.CString()).empty();) {
      dirs.push_back(d);
      haveDir.push_back(true);
    }
    files_.emplace_back("???");
    for (std::string_view name; r.ok() && !(name = r.CString()).empty();) {
      uint64_t dir = r.Uleb();
      r.Uleb();  // modification time
      r.Uleb();  // length
      if (dir >= dirs.size()) return false;
      files_.push_back(JoinPath(dirs[dir], haveDir[dir], name));
    }
  } else {
    for (int list = 0; list < 2; ++list) {
      std::vector<std::pair<uint64_t, uint64_t>> formats(r.Byte());  // content type, form
      for (auto& f : formats) f = {r.Uleb(), r.Uleb()};
      uint64_t count = r.Uleb();
      if (!r.ok() || count > s.line.size()) return false;
      for (uint64_t i = 0; i < count; ++i) {
        std::string_view path;
        uint64_t dir = UINT64_MAX;
        for (const auto& [type, form] : formats) {
          std::string_view text;
          uint64_t number = 0;
          if (!ReadForm(r, form, offsetSize, s, &text, &number)) return false;
          if (type == DW_LNCT_path) path = text;
          if (type == DW_LNCT_directory_index) dir = number;
        }
        if (path.data() == nullptr) return false;
        if (list == 0) {
          dirs.push_back(path);
          haveDir.push_back(true);
        } else {
          if (dir >= dirs.size()) return false;
          files_.push_back(JoinPath(dirs[dir], true, path));
        }
      }
    }
    if (files_.empty()) files_.emplace_back("???");
  }
  if (!r.ok() || r.at() != programStart) return false;

  // Special opcodes are most of a program: their line and address steps come from a table rather
  // than a division each.
  struct Step {
    int line;
    unsigned operations;
  };
  Step steps[256] = {};
  for (unsigned op = opcodeBase; op < 256; ++op) {
    steps[op] = {lineBase + static_cast<int>((op - opcodeBase) % lineRange), (op - opcodeBase) / lineRange};
  }
  // The opcodes read through local pointers: this loop runs once per opcode of the whole table.
  const auto* at = reinterpret_cast<const uint8_t*>(s.line.data()) + programStart;
  const auto* const end = reinterpret_cast<const uint8_t*>(s.line.data()) + unitEnd;
  bool ok = true;
  auto byte = [&]() -> uint8_t {
    if (at < end) return *at++;
    ok = false;
    return 0;
  };
  auto leb = [&](bool isSigned) -> uint64_t {
    uint64_t v = 0;
    for (int shift = 0; ok; shift += 7) {
      const uint8_t b = byte();
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        if (isSigned && shift + 7 < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << (shift + 7);
        return v;
      }
    }
    return 0;
  };
  auto fixed = [&](uint64_t bytes) -> uint64_t {
    if (bytes > 8 || bytes > static_cast<uint64_t>(end - at)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (uint64_t i = 0; i < bytes; ++i) v |= uint64_t{at[i]} << (8 * i);
    at += bytes;
    return v;
  };
  if (at < end) rows_.reserve(static_cast<size_t>(end - at) / 3);  // ~3 bytes a row in practice
  uint64_t address = 0;
  uint32_t file = 1;
  int64_t line = 1;
  // libdw's order for two rows of one program.
  auto before = [](const Row& a, const Row& b) {
    return a.address != b.address ? a.address < b.address : a.endSequence > b.endSequence;
  };
  bool blocksInOrder = true;  // every sequence's rows already in libdw's order
  size_t sequenceStart = 0;
  auto addRow = [&](bool endSequence) {
    rows_.push_back({address, file, endSequence, static_cast<int32_t>(line)});
    size_t i = rows_.size() - 1;
    // GCC ends a sequence with a row at its end address; the end goes before it.
    for (; endSequence && i > sequenceStart && !rows_[i - 1].endSequence && rows_[i - 1].address == address; --i) {
      std::swap(rows_[i - 1], rows_[i]);
    }
    if (i > sequenceStart && before(rows_[i], rows_[i - 1])) blocksInOrder = false;
    if (endSequence) {
      blocks_.push_back({sequenceStart, rows_.size()});
      sequenceStart = rows_.size();
    }
  };
  while (ok && at < end) {
    const unsigned op = *at++;
    if (op >= opcodeBase) {
      line += steps[op].line;
      address += minInstLength * steps[op].operations;
      addRow(false);
    } else if (op == 0) {
      const uint64_t len = leb(false);
      if (!ok || len == 0 || len > static_cast<uint64_t>(end - at)) return false;
      const uint8_t* const next = at + len;
      const unsigned sub = *at++;
      if (sub == DW_LNE_end_sequence) {
        addRow(true);
        address = 0;
        file = 1;
        line = 1;
      } else if (sub == DW_LNE_set_address) {
        address = fixed(len - 1);
      } else if (sub == DW_LNE_define_file) {
        return false;
      }
      at = next;
    } else if (op == DW_LNS_copy) {
      addRow(false);
    } else if (op == DW_LNS_advance_pc) {
      address += minInstLength * leb(false);
    } else if (op == DW_LNS_advance_line) {
      line += static_cast<int64_t>(leb(true));
    } else if (op == DW_LNS_set_file) {
      file = static_cast<uint32_t>(leb(false));
    } else if (op == DW_LNS_const_add_pc) {
      address += minInstLength * steps[255].operations;
    } else if (op == DW_LNS_fixed_advance_pc) {
      address += fixed(2);
    } else {
      // set_column, negate_stmt, set_basic_block, prologue/epilogue flags, set_isa and opcodes this
      // reader does not know: skip their operands.
      for (unsigned i = 0; i < opcodeLengths[op]; ++i) leb(false);
    }
  }
  if (!ok) return false;

  if (sequenceStart < rows_.size()) blocks_.push_back({sequenceStart, rows_.size()});

  // Sequences usually follow each other in address order, or do once ordered by their first row;
  // otherwise the rows themselves are sorted (stable: program order breaks ties).
  std::stable_sort(blocks_.begin(), blocks_.end(),
                   [&](const Block& a, const Block& b) { return before(rows_[a.first], rows_[b.first]); });
  for (size_t i = 1; blocksInOrder && i < blocks_.size(); ++i) {
    const Row& last = rows_[blocks_[i - 1].last - 1];
    const Row& next = rows_[blocks_[i].first];
    // Equal rows of two sequences: libdw keeps program order, so the earlier sequence must come first.
    if (before(next, last) || (!before(last, next) && blocks_[i].first < blocks_[i - 1].first)) blocksInOrder = false;
  }
  if (!blocksInOrder) {
    std::stable_sort(rows_.begin(), rows_.end(), before);
    blocks_.assign(1, {0, rows_.size()});
  }
  if (!rows_.empty()) rows_[blocks_.back().last - 1].endSequence = true;  // libdw's guard against a missing end
  return true;
}

bool LineTable::Find(uint64_t address, const std::string** file, int64_t* line) const {
  // The last row at or below the address lies in the last block starting at or below it.
  auto block = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                                [&](uint64_t a, const Block& b) { return a < rows_[b.first].address; });
  if (block == blocks_.begin()) return false;
  --block;
  auto it = std::upper_bound(rows_.begin() + block->first, rows_.begin() + block->last, address,
                             [](uint64_t a, const Row& r) { return a < r.address; });
  --it;  // the block's first row is at or below the address
  if (it->endSequence) return false;
  *file = it->file < files_.size() ? &files_[it->file] : nullptr;
  *line = it->line;
  return true;
}

}  // namespace profile
