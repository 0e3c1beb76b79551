// The frame table's writer (the format is in frame_table_format.h, the reader in frame_table.h):
// an executable's frames and the symbols of libraries it loads, as the section's bytes. The
// build step (profile/frametable/) fills these from the files; programs never link this.
// Nothing here is signal-safe: it allocates.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "profile/symbolize/source_frame.h"

namespace profile {

// The frames of every code address of an ELF file. starts[i] is a file address where the frames
// may change and frames[i] holds from there up to starts[i + 1]; from the last start on there are
// none. frameRecords: where the file's frames keep a frame record, ascending and disjoint.
using AddressRange = std::pair<uint64_t, uint64_t>;  // [first, second)
struct FileFrames {
  std::string buildId;  // lowercase hex
  std::vector<uint64_t> starts;
  std::vector<std::vector<SourceFrame>> frames;
  std::vector<AddressRange> frameRecords;
};

// A shared library's function symbols by file address, for the table to name its code with.
struct LibrarySymbolIndex {
  std::string buildId;             // lowercase hex
  std::vector<uint64_t> lows;      // ascending
  std::vector<uint64_t> highs;     // an address in [lows[i], highs[i]) is named by entry i
  std::vector<std::string> names;  // as SourceFrame::name
  std::vector<std::string> systemNames;
};

// The section's bytes for `frames`, and the symbols of `libraries` the executable loads. The same
// input gives the same bytes.
std::string EncodeFrameTable(const FileFrames& frames, const std::vector<LibrarySymbolIndex>& libraries = {});

}  // namespace profile
