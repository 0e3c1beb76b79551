/*
 * Turns an executable's frames and its libraries' symbols into one string of bytes. A first pass
 * merges repeated frame lists and gives each distinct frame and string an index; a second appends
 * the collected arrays in the format's order. Library names go through the same string index as
 * frame names, so they must be added before the header, which holds the string totals, is written.
 */
#include "profile/symbolize/frame_table_writer.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "profile/symbolize/frame_table_format.h"

namespace profile {
namespace {

template <typename T>
void Put(std::string* out, T value) {
  // Writes as many bytes as T has, so callers cast to the width the format gives the field.
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

std::string EncodeFrameTable(const FileFrames& in, const std::vector<LibrarySymbolIndex>& libraries) {
  std::vector<uint64_t> starts;
  std::vector<uint32_t> chainStart;
  std::vector<uint32_t> chainItems;
  std::vector<uint32_t> frameWords;  // kFrameWords per frame
  // Index 0 is taken from the start by an entry of no length, matching the one stringIndex begins
  // with.
  std::vector<uint32_t> stringStart{0, 0};
  std::string strings;
  // Indexes go by first use, so hashed lookups make the same bytes as ordered ones.
  using Words = std::array<uint32_t, kFrameWords>;
  struct WordsHash {
    size_t operator()(const Words& w) const {
      return std::hash<std::string_view>()({reinterpret_cast<const char*>(w.data()), sizeof w});
    }
  };
  std::unordered_map<std::string, uint32_t> stringIndex{{"", 0}};
  std::unordered_map<Words, uint32_t, WordsHash> frameIndex;
  // Returns the index of s, storing its bytes only the first time. If "ab" is the first new
  // string, it gets index 1 and stringStart becomes {0, 0, 2}.
  auto intern = [&](const std::string& s) {
    auto [it, inserted] = stringIndex.try_emplace(s, static_cast<uint32_t>(stringIndex.size()));
    if (inserted) {
      strings += s;
      stringStart.push_back(static_cast<uint32_t>(strings.size()));
    }
    return it->second;
  };
  const std::vector<SourceFrame>* previous = nullptr;
  for (size_t i = 0; i < in.starts.size(); ++i) {
    // Starts 0x10, 0x20, 0x30 with lists A, A, B leave 0x10 and 0x30. An empty list is kept as an
    // entry, since it ends the range before it.
    if (previous != nullptr && *previous == in.frames[i]) continue;  // one run of equal frames
    previous = &in.frames[i];
    starts.push_back(in.starts[i]);
    chainStart.push_back(static_cast<uint32_t>(chainItems.size()));
    for (const SourceFrame& f : in.frames[i]) {
      Words words;
      words[kFrameName] = intern(f.name);
      words[kFrameSystemName] = intern(f.systemName);
      words[kFrameFile] = intern(f.file);
      words[kFrameLine] = static_cast<uint32_t>(f.line);
      words[kFrameStartLine] = static_cast<uint32_t>(f.startLine);
      auto [it, inserted] = frameIndex.try_emplace(words, static_cast<uint32_t>(frameIndex.size()));
      if (inserted) frameWords.insert(frameWords.end(), words.begin(), words.end());
      chainItems.push_back(it->second);
    }
  }
  // Closes the last chain: lists of 2, 0 and 1 frames give 0, 2, 2, 3.
  chainStart.push_back(static_cast<uint32_t>(chainItems.size()));
  std::vector<std::vector<uint32_t>> libraryNames;
  for (const LibrarySymbolIndex& library : libraries) {
    std::vector<uint32_t>& names = libraryNames.emplace_back();
    // All four vectors of a library must be equally long: the count written below is that of lows,
    // and symbol i's names are words 2i and 2i + 1.
    for (size_t i = 0; i < library.systemNames.size(); ++i) {
      names.push_back(intern(library.names[i]));
      names.push_back(intern(library.systemNames[i]));
    }
  }

  std::string out(kFrameTableMagic, sizeof kFrameTableMagic);
  // stringStart has one offset more than there are strings.
  const size_t header[kFrameTableHeaderWords] = {in.buildId.size(), starts.size(),          chainItems.size(),
                                                 frameIndex.size(), stringStart.size() - 1, strings.size()};
  for (size_t n : header) Put(&out, static_cast<uint32_t>(n));
  out += in.buildId;
  for (uint64_t s : starts) Put(&out, s);
  for (const auto* words : {&chainStart, &chainItems, &frameWords, &stringStart}) {
    for (uint32_t w : *words) Put(&out, w);
  }
  out += strings;
  Put(&out, static_cast<uint32_t>(libraries.size()));
  for (size_t i = 0; i < libraries.size(); ++i) {
    const LibrarySymbolIndex& library = libraries[i];
    Put(&out, static_cast<uint32_t>(library.buildId.size()));
    Put(&out, static_cast<uint32_t>(library.lows.size()));
    out += library.buildId;
    for (uint64_t low : library.lows) Put(&out, low);
    for (uint64_t high : library.highs) Put(&out, high);
    for (uint32_t name : libraryNames[i]) Put(&out, name);
  }
  // Offsets from the first range keep a pair in eight bytes; code beyond 4 GiB gets no ranges,
  // which only means the slower walk.
  const uint64_t base = in.frameRecords.empty() ? 0 : in.frameRecords.front().first;
  // Ranges ascend, so the last end gives the largest offset: base 0x1004 and end 0x1fff make
  // 0xffb.
  const bool fits = in.frameRecords.empty() || in.frameRecords.back().second - base <= UINT32_MAX;
  Put(&out, base);
  Put(&out, static_cast<uint32_t>(fits ? in.frameRecords.size() : 0));
  for (size_t i = 0; fits && i < in.frameRecords.size(); ++i) {
    Put(&out, static_cast<uint32_t>(in.frameRecords[i].first - base));
    Put(&out, static_cast<uint32_t>(in.frameRecords[i].second - base));
  }
  return out;
}

}  // namespace profile
