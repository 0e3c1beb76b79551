#include "profile/frametable/frame_table_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/symbolize/frame_table.h"
#include "profile/symbolize/loaded_code.h"
#include "profile/symbolize/symbolizer.h"
#include "testing/frame_records_fixture.h"
#include "testing/temp_files.h"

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
  ASSERT_EQ(SymbolizeFile("/proc/self/exe", &file), "");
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
  std::vector<MappedObject> code = LoadedCode();
  const MappedObject* libc = nullptr;
  for (const MappedObject& e : code) {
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

// A file the build step cannot read fails with its name and the reason, in lower case.
TEST(FrameTable, UnreadableFileGivesItsNameAndReason) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WriteFile(dir.File("text"), "not an executable\n");
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {dir.File("missing"), "no such file or directory"},
      {dir.File("text"), "not a valid ELF file"},
  };
  for (const Case& c : cases) {
    FileFrames frames;
    EXPECT_EQ(SymbolizeFile(c.path, &frames), c.path + ": " + c.reason);
  }
}

// Hand-written functions whose rows are known (testing/frame_records_fixture_<arch>.cc): a record
// from the instruction that sets the frame pointer up to each return, and none in frames that are
// not exactly one.
TEST(FrameRecords, CoverExactlyTheRowsThatAreFrameRecords) {
  FileFrames self;
  ASSERT_EQ(SymbolizeFile("/proc/self/exe", &self), "");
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
  for (const FrameRecordCase& c : FrameRecordCases()) {
    SCOPED_TRACE(c.name);
    std::vector<AddressRange> want, got;
    for (auto [from, to] : c.records) want.emplace_back(file(from), file(to));
    for (const AddressRange& r : ranges) {
      if (r.first < file(c.end) && r.second > file(c.begin)) got.push_back(r);
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace profile
