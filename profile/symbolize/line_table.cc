#include "profile/symbolize/line_table.h"

#include <dwarf.h>

#include <algorithm>
#include <cstddef>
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
  program_ = {};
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
  opcodeLengths_.assign(opcodeBase > 0 ? opcodeBase : 1, 0);
  for (unsigned i = 1; i < opcodeBase; ++i) opcodeLengths_[i] = r.Byte();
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
  for (unsigned op = 0; op < 256; ++op) {
    steps_[op] = op < opcodeBase ? Step{0, 0}
                                 : Step{lineBase + static_cast<int>((op - opcodeBase) % lineRange),
                                        uint64_t{minInstLength} * ((op - opcodeBase) / lineRange)};
  }
  minInstLength_ = minInstLength;
  opcodeBase_ = opcodeBase;
  program_ = s.line.substr(programStart, unitEnd - programStart);
  return true;
}

namespace {

// Readers for the line program. An overrun sets ok to false and moves `at` to the end, which
// ends the program's loop.
uint64_t LebSlow(const uint8_t*& at, const uint8_t* end, bool& ok, bool isSigned) {
  uint64_t v = 0;
  for (int shift = 0; at < end; shift += 7) {
    const uint8_t b = *at++;
    if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) {
      if (isSigned && shift + 7 < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << (shift + 7);
      return v;
    }
  }
  ok = false;
  at = end;
  return 0;
}

// Most operands fit in one byte.
inline uint64_t Leb(const uint8_t*& at, const uint8_t* end, bool& ok) {
  if (at < end && *at < 0x80) return *at++;
  return LebSlow(at, end, ok, false);
}

inline int64_t Sleb(const uint8_t*& at, const uint8_t* end, bool& ok) {
  if (at < end && *at < 0x80) {
    const uint8_t b = *at++;
    return (b & 0x40) != 0 ? static_cast<int64_t>(b) - 0x80 : b;
  }
  return static_cast<int64_t>(LebSlow(at, end, ok, true));
}

uint64_t Fixed(const uint8_t*& at, const uint8_t* end, bool& ok, uint64_t bytes) {
  if (bytes > 8 || bytes > static_cast<uint64_t>(end - at)) {
    ok = false;
    at = end;
    return 0;
  }
  uint64_t v = 0;
  for (uint64_t i = 0; i < bytes; ++i) v |= uint64_t{at[i]} << (8 * i);
  at += bytes;
  return v;
}

}  // namespace

bool LineTable::Lookup(const std::vector<uint64_t>& wanted, std::vector<Answer>* answers) const {
  // Row i answers wanted[k] if it is the greatest in libdw's order among rows at or below
  // wanted[k]. So each row goes to the first wanted address at or above it, where only the
  // greatest is kept; a pass from the lowest address then carries each best on to the next
  // address that got none of its own.
  struct Best {
    uint64_t address;
    uint64_t ordinal;  // program order
    uint64_t file;
    int32_t line;  // libdw keeps an int too
    bool endSequence;
    bool set;
  };
  const size_t n = wanted.size();
  std::vector<Best> best(n, Best{0, 0, 0, 0, false, false});
  bool beyond = false;  // some row lies above every wanted address
  // The bucket of the last row, (low, high] in addresses: rows mostly ascend within a sequence,
  // and most lie above every wanted address or between two of them.
  size_t k = 0;
  uint64_t low = 0;
  uint64_t high = n > 0 ? wanted[0] : UINT64_MAX;
  uint64_t ordinal = 0;
  uint64_t address = 0;
  uint64_t file = 1;
  int64_t line = 1;
  auto row = [&](bool endSequence) __attribute__((always_inline)) {
    if (address > high || address <= low) {
      k = static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), address) - wanted.begin());
      low = k > 0 ? wanted[k - 1] : 0;
      high = k < n ? wanted[k] : UINT64_MAX;
    }
    if (k == n) {
      beyond = true;
    } else if (Best& b = best[k]; !b.set || address > b.address || (address == b.address && (!endSequence || b.endSequence))) {
      b = {address, ordinal, file, static_cast<int32_t>(line), endSequence, true};
    }
    ++ordinal;
  };

  const auto* at = reinterpret_cast<const uint8_t*>(program_.data());
  const auto* const end = at + program_.size();
  const unsigned opcodeBase = opcodeBase_;
  const uint64_t minInstLength = minInstLength_;
  bool ok = true;
  while (at < end) {
    const unsigned op = *at++;
    if (op >= opcodeBase) {
      line += steps_[op].line;
      address += steps_[op].advance;
      row(false);
      continue;
    }
    switch (op) {
      case 0: {
        const uint64_t len = Leb(at, end, ok);
        if (!ok || len == 0 || len > static_cast<uint64_t>(end - at)) return false;
        const uint8_t* const next = at + len;
        const unsigned sub = *at++;
        if (sub == DW_LNE_end_sequence) {
          row(true);
          address = 0;
          file = 1;
          line = 1;
        } else if (sub == DW_LNE_set_address) {
          address = Fixed(at, end, ok, len - 1);
          if (!ok) return false;
        } else if (sub == DW_LNE_define_file) {
          return false;
        }
        at = next;
        break;
      }
      case DW_LNS_copy: row(false); break;
      case DW_LNS_advance_pc: address += minInstLength * Leb(at, end, ok); break;
      case DW_LNS_advance_line: line += Sleb(at, end, ok); break;
      case DW_LNS_set_file: file = Leb(at, end, ok); break;
      case DW_LNS_const_add_pc: address += steps_[255].advance; break;
      case DW_LNS_fixed_advance_pc: address += Fixed(at, end, ok, 2); break;
      default:
        // set_column, negate_stmt, set_basic_block, prologue/epilogue flags, set_isa and opcodes
        // this reader does not know: skip their operands.
        for (unsigned i = opcodeLengths_[op]; i > 0; --i) Leb(at, end, ok);
    }
  }
  if (!ok) return false;
  answers->assign(n, Answer{});
  for (size_t i = 1; i < n; ++i) {
    if (!best[i].set) best[i] = best[i - 1];
  }
  // libdw treats the greatest row of all as a sequence's end, even where the end is missing.
  const uint64_t last = !beyond && n > 0 && best[n - 1].set ? best[n - 1].ordinal : UINT64_MAX;
  for (size_t i = 0; i < n; ++i) {
    const Best& b = best[i];
    if (!b.set || b.endSequence || b.ordinal == last) continue;
    (*answers)[i] = {true, b.file, b.line};
  }
  return true;
}

}  // namespace profile
