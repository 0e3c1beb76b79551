// The format's two sides together: what the writer encodes, the reader finds, and damaged bytes
// never lead the reader outside them.
#include "profile/symbolize/frame_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "profile/symbolize/frame_table_writer.h"

namespace profile {

void PrintTo(const SourceFrame& f, std::ostream* os) {
  *os << f.name << "|" << f.systemName << "|" << f.file << ":" << f.line << "|" << f.startLine;
}

namespace {

using Frames = std::vector<SourceFrame>;

TEST(FrameTable, RejectsDamagedBytesAndNeverReadsOutsideThem) {
  FileFrames file;
  file.buildId = "00ff";
  file.starts = {0x1000, 0x1010, 0x1020};
  file.frames = {{{"inner", "_Z5innerv", "a.cc", 7, 3}, {"outer", "", "b.cc", 9, 1}}, {}, {{"f", "", "", 0, 0}}};
  file.frameRecords = {{0x1004, 0x100c}, {0x1010, 0x1fff}};
  LibrarySymbolIndex library{"abcd", {0x100, 0x200}, {0x180, 0x201}, {"ns::func", "write"}, {"_ZN2ns4funcEi", "write"}};
  const std::string good = EncodeFrameTable(file, {library});
  FrameTable table;
  ASSERT_TRUE(table.Parse(good));
  EXPECT_EQ(table.buildId(), "00ff");
  // The library's symbols: each covers [low, high); another build ID is not this library.
  const SourceFrame func{"ns::func", "_ZN2ns4funcEi", "", 0, 0}, write{"write", "write", "", 0, 0};
  const struct {
    uint64_t address;
    Frames frames;
  } kLibraryCases[] = {{0xff, {}}, {0x100, {func}}, {0x17f, {func}}, {0x180, {}}, {0x200, {write}}, {0x201, {}}};
  for (const auto& c : kLibraryCases) {
    Frames named;
    EXPECT_TRUE(table.LookupLibrary("abcd", c.address, &named));
    EXPECT_EQ(named, c.frames) << std::hex << c.address;
  }
  // Frame records as offsets from the first one's start.
  ASSERT_EQ(table.frameRecordCount(), 2u);
  EXPECT_EQ(table.frameRecordBase(), 0x1004u);
  uint32_t words[4];
  std::memcpy(words, table.frameRecords(), sizeof words);
  EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{0, 8, 0xc, 0xffb}));
  Frames none;
  EXPECT_FALSE(table.LookupLibrary("abce", 0x100, &none));
  EXPECT_FALSE(table.HasLibrary(""));
  EXPECT_TRUE(none.empty());
  Frames frames;
  table.Lookup(0x100f, &frames);
  EXPECT_EQ(frames, file.frames[0]);
  frames.clear();
  table.Lookup(0x0fff, &frames);
  table.Lookup(0x1018, &frames);
  EXPECT_TRUE(frames.empty());
  table.Lookup(0x99999, &frames);
  EXPECT_EQ(frames, file.frames[2]);

  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, good.size() - 1}) {
    EXPECT_FALSE(FrameTable().Parse(std::string_view(good).substr(0, cut))) << cut;
  }
  std::string badMagic = good;
  badMagic[0] = 'X';
  EXPECT_FALSE(FrameTable().Parse(badMagic));
  // Every byte after the header overwritten in turn: lookups stay inside the bytes (checked
  // by AddressSanitizer in that build) and return at most the three frame uses there are.
  for (size_t at = 32; at < good.size(); ++at) {
    std::string damaged = good;
    damaged[at] = '\xff';
    FrameTable t;
    if (!t.Parse(damaged)) continue;
    EXPECT_LE(t.frameRecords() + 8 * uint64_t{t.frameRecordCount()}, damaged.data() + damaged.size());
    for (uint64_t a : {0x1000, 0x1010, 0x1020}) {
      frames.clear();
      t.Lookup(a, &frames);
      EXPECT_LE(frames.size(), 3u);
    }
    for (uint64_t a : {0x100, 0x17f, 0x200}) {
      frames.clear();
      t.LookupLibrary("abcd", a, &frames);
      EXPECT_LE(frames.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace profile
