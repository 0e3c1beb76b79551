#include "profile/frametable/frame_table_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/loaded_code.h"
#include "profile/symbolize/symbolizer.h"
#include "testing/frame_records_fixture.h"

namespace profile {
namespace {

std::string Describe(const std::vector<SourceFrame>& frames) {
  std::string out;
  for (const SourceFrame& f : frames) {
    out += f.name + "|" + f.systemName + "|" + f.file + ":" + std::to_string(f.line) + "|" +
           std::to_string(f.startLine) + "\n";
  }
  return out;
}

// This test binary has no table of its own: Symbolize answers from its DWARF at run time, and
// the table made from the same file must answer the same at every start and between starts.
TEST(FrameTable, SameFramesAsTheSymbolizerAtEveryAddress) {
  FileFrames file;
  std::string error;
  ASSERT_TRUE(SymbolizeFile("/proc/self/exe", &file, &error)) << error;
  ASSERT_GT(file.starts.size(), 1000u);
  const std::string bytes = EncodeFrameTable(file);
  FrameTable table;
  ASSERT_TRUE(table.Parse(bytes));
  EXPECT_EQ(table.buildId(), file.buildId);

  uint64_t bias = 0;
  EXPECT_EQ(ExecutableFrameTable(&bias), nullptr);
  // Each start, the byte before it and one between it and the next, in the code.
  std::vector<uint64_t> probes;
  for (size_t i = 0; i + 1 < file.starts.size(); ++i) {
    probes.push_back(file.starts[i]);
    if (i > 0) probes.push_back(file.starts[i] - 1);
    probes.push_back(file.starts[i] + (file.starts[i + 1] - file.starts[i]) / 2);
  }
  std::vector<uintptr_t> addresses;
  for (uint64_t p : probes) addresses.push_back(p + bias);
  Symbols live = Symbolize(addresses);
  size_t named = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    std::vector<SourceFrame> fromTable;
    table.Lookup(probes[i], &fromTable);
    ASSERT_EQ(Describe(fromTable), Describe(live.addresses[i].frames)) << std::hex << probes[i];
    named += !fromTable.empty() && !fromTable.front().file.empty();
  }
  EXPECT_GT(named, probes.size() / 2);
}

// The C library's symbols carried in the table name its code as Symbolize does from the library's
// own file at its load bias: at every symbol's start, last byte and end, and the byte before it.
TEST(FrameTable, LibrarySymbolsNameAsTheSymbolTableDoes) {
  std::vector<MapsEntry> code = LoadedCode();
  const MapsEntry* libc = nullptr;
  for (const MapsEntry& e : code) {
    if (e.path.ends_with("/libc.so.6")) libc = &e;
  }
  ASSERT_NE(libc, nullptr);
  LibrarySymbolIndex index;
  ASSERT_TRUE(IndexLibrarySymbols(libc->path, &index));
  EXPECT_EQ(index.buildId, libc->buildId);
  ASSERT_GT(index.lows.size(), 1000u);
  FileFrames none;
  none.buildId = "00";
  const std::string bytes = EncodeFrameTable(none, {index});
  FrameTable table;
  ASSERT_TRUE(table.Parse(bytes));
  std::vector<uintptr_t> addresses;
  for (size_t i = 0; i < index.lows.size(); ++i) {
    for (uint64_t a : {index.lows[i] - 1, index.lows[i], index.highs[i] - 1, index.highs[i]}) {
      const uintptr_t at = a + libc->bias;
      if (at >= libc->start && at < libc->limit) addresses.push_back(at);
    }
  }
  ASSERT_GT(addresses.size(), 1000u);
  Symbols live = Symbolize(addresses);
  size_t named = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::vector<SourceFrame> fromTable;
    ASSERT_TRUE(table.LookupLibrary(libc->buildId, addresses[i] - libc->bias, &fromTable));
    ASSERT_EQ(Describe(fromTable), Describe(live.addresses[i].frames)) << std::hex << addresses[i] - libc->bias;
    named += !fromTable.empty();
  }
  EXPECT_GT(named, addresses.size() / 2);
}

// Hand-written functions whose rows are known: a record from the instruction after
// `mov %rsp,%rbp` up to each `ret`, and none in frames that are not exactly one.
TEST(FrameRecords, CoverExactlyTheRowsThatAreFrameRecords) {
  FileFrames self;
  std::string error;
  ASSERT_TRUE(SymbolizeFile("/proc/self/exe", &self, &error)) << error;
  const std::vector<AddressRange>& ranges = self.frameRecords;
  ASSERT_GT(ranges.size(), 50u);  // the test's own functions keep frame pointers
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LT(ranges[i].first, ranges[i].second);
    if (i > 0) {
      EXPECT_LT(ranges[i - 1].second, ranges[i].first) << "not ascending, or not merged";
    }
  }
  uint64_t bias = 0;
  ExecutableFrameTable(&bias);
  auto file = [bias](const char* p) { return reinterpret_cast<uintptr_t>(p) - bias; };
  const struct {
    const char* name;
    const char* begin;
    const char* end;
    std::vector<std::pair<const char*, const char*>> records;
  } kCases[] = {
      {"prologue, body, two epilogues", fr_standard, fr_standard_end,
       {{fr_standard_body, fr_standard_ret1}, {fr_standard_body2, fr_standard_ret2}}},
      {"signal frame", fr_signal, fr_signal_end, {}},
      {"%rbx saved first", fr_rbx_first, fr_rbx_first_end, {}},
      {"CFA by expression", fr_cfa_expression, fr_cfa_expression_end, {}},
      {"%rbp rule overwritten", fr_rbp_forgotten, fr_rbp_forgotten_end, {{fr_rbp_forgotten_body, fr_rbp_forgotten_lost}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<AddressRange> want, got;
    for (auto [from, to] : c.records) want.emplace_back(file(from), file(to));
    for (const AddressRange& r : ranges) {
      if (r.first < file(c.end) && r.second > file(c.begin)) got.push_back(r);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(FrameTable, RejectsDamagedBytesAndNeverReadsOutsideThem) {
  FileFrames file;
  file.buildId = "00ff";
  file.starts = {0x1000, 0x1010, 0x1020};
  file.frames = {{{"inner", "_Z5innerv", "a.cc", 7, 3}, {"outer", "", "b.cc", 9, 1}}, {}, {{"f", "", "", 0, 0}}};
  file.frameRecords = {{0x1004, 0x100c}, {0x1010, 0x1fff}};
  LibrarySymbolIndex library{"abcd", {0x100, 0x200}, {0x180, 0x201}, {"_ZN2ns4funcEi", "write"}};
  const std::string good = EncodeFrameTable(file, {library});
  FrameTable table;
  ASSERT_TRUE(table.Parse(good));
  // The library's symbols: each covers [low, high); another build ID is not this library.
  const struct {
    uint64_t address;
    const char* frames;
  } kLibraryCases[] = {{0xff, ""}, {0x100, "ns::func|_ZN2ns4funcEi|:0|0\n"}, {0x17f, "ns::func|_ZN2ns4funcEi|:0|0\n"},
                       {0x180, ""}, {0x200, "write|write|:0|0\n"}, {0x201, ""}};
  for (const auto& c : kLibraryCases) {
    std::vector<SourceFrame> named;
    EXPECT_TRUE(table.LookupLibrary("abcd", c.address, &named));
    EXPECT_EQ(Describe(named), c.frames) << std::hex << c.address;
  }
  // Frame records as offsets from the first one's start.
  ASSERT_EQ(table.frameRecordCount(), 2u);
  EXPECT_EQ(table.frameRecordBase(), 0x1004u);
  uint32_t words[4];
  std::memcpy(words, table.frameRecords(), sizeof words);
  EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{0, 8, 0xc, 0xffb}));
  std::vector<SourceFrame> none;
  EXPECT_FALSE(table.LookupLibrary("abce", 0x100, &none));
  EXPECT_FALSE(table.HasLibrary(""));
  EXPECT_TRUE(none.empty());
  std::vector<SourceFrame> frames;
  table.Lookup(0x100f, &frames);
  EXPECT_EQ(Describe(frames), "inner|_Z5innerv|a.cc:7|3\nouter||b.cc:9|1\n");
  frames.clear();
  table.Lookup(0x0fff, &frames);
  table.Lookup(0x1018, &frames);
  EXPECT_TRUE(frames.empty());
  table.Lookup(0x99999, &frames);
  EXPECT_EQ(Describe(frames), "f||:0|0\n");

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
