// Frame table: the executable's frames at every code address, made from its DWARF at build time
// (profile/frametable/) and stored in a section that is not loaded, so that writing a profile
// looks its addresses up by binary search instead of parsing DWARF. The section is added after
// linking, which leaves the code, the loaded segments and the build ID as the linker made them; a
// table whose build ID is not the running executable's is ignored. It also carries where the
// executable's frames keep a frame record, for the fast stack walk. This is the reader; the format
// is in frame_table_format.h, the writer in frame_table_writer.h.
// Must not trust the bytes: every offset and index is checked before use. Nothing here is
// signal-safe: it allocates, and the first use maps a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profile/symbolize/source_frame.h"

namespace profile {

// A view of encoded bytes, which must outlive it.
class FrameTable {
 public:
  // False if the bytes are not a whole, consistent table; every offset is checked here once.
  bool Parse(std::string_view bytes);

  const std::string& buildId() const { return buildId_; }

  // The frames at file address `address`, innermost first, appended to `frames`.
  void Lookup(uint64_t address, std::vector<SourceFrame>* frames) const;

  // Whether the table holds the symbols of the library with this build ID.
  bool HasLibrary(std::string_view buildId) const { return FindLibrary(buildId) != nullptr; }
  // If it does, the frame at the library's file address `address` (none where no symbol covers
  // it) is appended to `frames` and the answer is true.
  bool LookupLibrary(std::string_view buildId, uint64_t address, std::vector<SourceFrame>* frames) const;

  // Where the executable's frames keep a frame record (FindFrameRecords at build time):
  // frameRecordCount() pairs of u32 (start, end), unaligned, ascending, as offsets from file
  // address frameRecordBase(). In the mapped section, for the life of the table.
  const char* frameRecords() const { return records_; }
  uint32_t frameRecordCount() const { return recordCount_; }
  uint64_t frameRecordBase() const { return recordBase_; }

 private:
  std::string_view String(uint32_t index) const;

  struct Library {
    std::string buildId;
    const char* lows;   // u64 file addresses, ascending
    const char* highs;  // u64
    const char* names;  // u32 string indexes: name, system name
    uint32_t count;
  };
  const Library* FindLibrary(std::string_view buildId) const;
  std::vector<Library> libraries_;

  // The section is not aligned in the file: arrays are read with unaligned loads.
  std::string buildId_;
  const char* starts_ = nullptr;       // u64 file addresses, ascending
  const char* chainStart_ = nullptr;   // count + 1 u32 offsets into chainItems_
  const char* chainItems_ = nullptr;   // u32 frame indexes
  const char* frames_ = nullptr;       // kFrameWords u32 each; strings by index
  const char* stringStart_ = nullptr;  // string count + 1 u32 offsets into strings_
  const char* strings_ = nullptr;
  uint32_t count_ = 0, itemCount_ = 0, frameCount_ = 0, stringCount_ = 0, stringBytes_ = 0;
  const char* records_ = nullptr;
  uint32_t recordCount_ = 0;
  uint64_t recordBase_ = 0;
};

// The bytes of the frame table section in the ELF file open at `fd`, mapped for the life of the
// process; empty where the file has none, or its headers place it outside the file.
std::string_view MapFrameTableSection(int fd);

// This process's executable's table, mapped on first use; null if it has none or it does not
// match. `loadBias` is what to subtract from a run-time address to get the file address.
const FrameTable* ExecutableFrameTable(uint64_t* loadBias);

}  // namespace profile
