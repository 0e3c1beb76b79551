#include "profile/pprof/pprof.h"
#include "profile/pprof/gzip_output.h"
#include "testing/temp_files.h"
#include "testing/test_shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "profile/symbolize/symbolizer.h"
#include "testing/symbol_fixture.h"

namespace profile {
namespace {

// Standard output and standard error together.
ShellResult RunWithErrors(const std::string& command) { return RunShell(command + " 2>&1"); }

bool OnPath(const char* tool) { return RunWithErrors(std::string("command -v ") + tool).status == 0; }

// The fields of profile.proto this program writes, for protoc to decode against.
constexpr char kSchema[] = R"(syntax = "proto3";
package pprof;
message ValueType { int64 type = 1; int64 unit = 2; }
message Label { int64 key = 1; int64 str = 2; int64 num = 3; int64 num_unit = 4; }
message Sample { repeated uint64 location_id = 1; repeated int64 value = 2; repeated Label label = 3; }
message Mapping {
  uint64 id = 1; uint64 memory_start = 2; uint64 memory_limit = 3; uint64 file_offset = 4;
  int64 filename = 5; int64 build_id = 6; bool has_functions = 7; bool has_filenames = 8;
  bool has_line_numbers = 9; bool has_inline_frames = 10;
}
message Line { uint64 function_id = 1; int64 line = 2; }
message Location { uint64 id = 1; uint64 mapping_id = 2; uint64 address = 3; repeated Line line = 4; bool is_folded = 5; }
message Function { uint64 id = 1; int64 name = 2; int64 system_name = 3; int64 filename = 4; int64 start_line = 5; }
message Profile {
  repeated ValueType sample_type = 1; repeated Sample sample = 2; repeated Mapping mapping = 3;
  repeated Location location = 4; repeated Function function = 5; repeated string string_table = 6;
  int64 drop_frames = 7; int64 keep_frames = 8; int64 time_nanos = 9; int64 duration_nanos = 10;
  ValueType period_type = 11; int64 period = 12; repeated int64 comment = 13; int64 default_sample_type = 14;
}
)";

ProfileData CpuProfile(std::vector<Sample> samples) {
  ProfileData d;
  d.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  d.periodType = {"cpu", "nanoseconds"};
  d.period = 10000000;
  d.samples = std::move(samples);
  return d;
}

// The encoded profile as protoc's text format, read against the schema above.
ShellResult DecodeWithProtoc(const ProfileData& d) {
  TempDir dir;
  WriteFile(dir.File("profile.proto"), kSchema);
  WriteFile(dir.File("profile.pb"), EncodeProfile(d));
  return RunWithErrors("protoc --decode=pprof.Profile --proto_path=" + dir.File("") + " " + dir.File("profile.proto") +
                       " < " + dir.File("profile.pb"));
}

TEST(EncodeProfile, DecodesWithProtocToTheExpectedMessage) {
  if (!OnPath("protoc")) GTEST_SKIP() << "protoc not installed";
  // Addresses in no mapping: locations without mapping or lines, so the message is the same on
  // every run.
  ProfileData d = CpuProfile({
      {{0x10, 0x20}, {-1, 0}, {{"bytes", 1024}, {"n", 5}}, {}},
      {{0x20}, {2, 20000000}, {}, {{"phase", "warm-up"}}},
  });
  d.timeNanos = 1700000000000000000;
  d.durationNanos = 5;
  ShellResult r = DecodeWithProtoc(d);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, R"(sample_type {
  type: 1
  unit: 2
}
sample_type {
  type: 3
  unit: 4
}
sample {
  location_id: 1
  location_id: 2
  value: -1
  value: 0
  label {
    key: 5
    num: 1024
  }
  label {
    key: 6
    num: 5
  }
}
sample {
  location_id: 2
  value: 2
  value: 20000000
  label {
    key: 7
    str: 8
  }
}
location {
  id: 1
  address: 16
}
location {
  id: 2
  address: 32
}
string_table: ""
string_table: "samples"
string_table: "count"
string_table: "cpu"
string_table: "nanoseconds"
string_table: "bytes"
string_table: "n"
string_table: "phase"
string_table: "warm-up"
time_nanos: 1700000000000000000
duration_nanos: 5
period_type {
  type: 3
  unit: 4
}
period: 10000000
)");
}

// Without samples: no locations, and the program's own mapping, which pprof would otherwise make
// up as a blank one.
TEST(EncodeProfile, WritesDropFramesAndCommentsAsStringIndexes) {
  if (!OnPath("protoc")) GTEST_SKIP() << "protoc not installed";
  ProfileData d = CpuProfile({});
  d.dropFrames = "operator new.*|Arena::.*";
  d.comments = {"cpu clock: perf task clock, 1000 Hz", "second"};
  ShellResult r = DecodeWithProtoc(d);
  ASSERT_EQ(r.status, 0) << r.output;
  Symbols self = Symbolize({reinterpret_cast<uintptr_t>(&EncodeProfile)});
  ASSERT_EQ(self.objects.size(), 1u);
  const MappedObject& exe = self.objects[0];
  ASSERT_NE(exe.buildId, "");
  const std::string mapping = "mapping {\n  id: 1\n  memory_start: " + std::to_string(exe.start) +
                              "\n  memory_limit: " + std::to_string(exe.limit) +
                              // A field at zero is not written (aarch64's code starts at offset 0).
                              (exe.fileOffset != 0 ? "\n  file_offset: " + std::to_string(exe.fileOffset) : "") +
                              "\n  filename: 5\n  build_id: 6\n}\n";
  const std::string buildId = "string_table: \"" + exe.buildId + "\"\n";
  EXPECT_EQ(r.output, R"(sample_type {
  type: 1
  unit: 2
}
sample_type {
  type: 3
  unit: 4
}
)" + mapping + R"(string_table: ""
string_table: "samples"
string_table: "count"
string_table: "cpu"
string_table: "nanoseconds"
string_table: "profile_pprof_test"
)" + buildId + R"(string_table: "operator new.*|Arena::.*"
string_table: "cpu clock: perf task clock, 1000 Hz"
string_table: "second"
drop_frames: 7
period_type {
  type: 3
  unit: 4
}
period: 10000000
comment: 8
comment: 9
)");
}

// A file name or symbol may hold any bytes; protoc, as strict as the format's schema, refuses a
// string that is not UTF-8. Each byte of an invalid sequence is written as \xHH, valid text as it is.
TEST(EncodeProfile, WritesStringsAsValidUtf8) {
  if (!OnPath("protoc")) GTEST_SKIP() << "protoc not installed";
  ProfileData d = CpuProfile({});
  d.comments = {"/tmp/loop\xff-bench", "caf\xc3\xa9", "cut \xe2\x82"};
  ShellResult r = DecodeWithProtoc(d);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(R"(string_table: "/tmp/loop\\xff-bench")"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"(string_table: "caf\303\251")"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"(string_table: "cut \\xe2\\x82")"), std::string::npos) << r.output;
}

class GoPprof : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("go")) GTEST_SKIP() << "go not installed";
  }
  // go needs a writable home and build cache; CI may run without HOME. Run from the temp
  // directory: pprof looks for sources relative to the working directory and trims paths at its
  // name, which would break -list in a build directory called "profile".
  ShellResult Pprof(const std::string& args) {
    return RunWithErrors("cd " + dir_.File("") + " && HOME=" + dir_.File("") + " GOCACHE=" + dir_.File("gocache") +
                         " go tool pprof " + args);
  }
  std::string WriteProfile(const ProfileData& d) {
    std::string path = dir_.File("profile.pb.gz"), gz;
    EXPECT_EQ(GzipCompress(EncodeProfile(d), &gz), "");
    WriteFile(path, gz);
    return path;
  }
  TempDir dir_;
};

// pprof's text, one string per line, runs of blanks squeezed to one: its column widths are not
// what is under test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c != ' ' || lines.back().empty() || lines.back().back() != ' ') {
      lines.back() += c;
    }
  }
  return lines;
}

// Whether some line contains `first` and the next ones contain `then`, in order.
bool HasLines(const std::string& text, const std::vector<std::string>& expected) {
  std::vector<std::string> lines = Lines(text);
  for (size_t i = 0; i + expected.size() <= lines.size(); ++i) {
    size_t k = 0;
    while (k < expected.size() && lines[i + k].find(expected[k]) != std::string::npos) ++k;
    if (k == expected.size()) return true;
  }
  return false;
}

// pprof -raw's text with each frame's place as file:line: Go 1.24 on prints file:line:column.
std::string WithoutColumns(std::string text) {
  auto digitsBefore = [&text](size_t end) {
    while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
    return end;
  };
  for (size_t at = text.find(" s="); at != std::string::npos; at = text.find(" s=", at + 1)) {
    const size_t column = digitsBefore(at);
    if (column == at || column < 2 || text[column - 1] != ':') continue;
    const size_t line = digitsBefore(column - 1);
    if (line == column - 1 || line == 0 || text[line - 1] != ':') continue;
    text.erase(column - 1, at - (column - 1));
    at = column - 1;
  }
  return text;
}

std::string Hex(uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#jx", static_cast<uintmax_t>(v));
  return buf;
}

TEST(WithoutColumns, KeepsFileAndLineOfEitherForm) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"     1: 0x10 M=1 f /src/a.cc:14:0 s=14(_Z1fv)", "     1: 0x10 M=1 f /src/a.cc:14 s=14(_Z1fv)"},
      {"     1: 0x10 M=1 f /src/a.cc:14 s=14(_Z1fv)", "     1: 0x10 M=1 f /src/a.cc:14 s=14(_Z1fv)"},
      {"             g /src/b2:7:31 s=3()\n  h b2:7 s=3()", "             g /src/b2:7 s=3()\n  h b2:7 s=3()"},
      {"f file2:9 s=1", "f file2:9 s=1"},
      {"Period: 1 s=", "Period: 1 s="},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutColumns(c.text), c.expected) << c.text;
}

TEST_F(GoPprof, ShowsFunctionsFilesLinesAndInlinedFrames) {
  symtest::Stack stack = symtest::Outer();
  ProfileData d = CpuProfile({
      {{stack.leaf, stack.caller}, {3, 30000000}, {}, {}},
      {{stack.caller}, {1, 10000000}, {}, {}},
  });
  d.timeNanos = 1;
  d.durationNanos = 2000000000;
  std::string path = WriteProfile(d);
  const std::string file = symtest::kFile;
  auto at = [&](int line) { return file + ":" + std::to_string(line) + " s=" + std::to_string(line - 1); };

  ShellResult raw = Pprof("-raw " + path);
  ASSERT_EQ(raw.status, 0) << raw.output;
  raw.output = WithoutColumns(raw.output);
  EXPECT_TRUE(HasLines(raw.output, {"PeriodType: cpu nanoseconds", "Period: 10000000"})) << raw.output;
  EXPECT_TRUE(HasLines(raw.output, {"samples/count cpu/nanoseconds", " 3 30000000: 1 2 ", " 1 10000000: 2 "}))
      << raw.output;
  // The inlined callee at the leaf's line first, then its caller at the call site.
  EXPECT_TRUE(
      HasLines(raw.output, {" 1: " + Hex(stack.leaf) + " M=1 symtest::InlinedCallee " + at(symtest::kCalleeLine),
                            " symtest::RealCaller " + at(symtest::kCallerLine) + "(_ZN7symtest10RealCallerEv)",
                            " 2: " + Hex(stack.caller) + " M=1 symtest::Outer " + at(symtest::kOuterLine)}))
      << raw.output;
  // Symbolized here: pprof must not look for the binary itself.
  std::string buildId = Symbolize({stack.leaf}).objects.at(0).buildId;
  EXPECT_TRUE(HasLines(raw.output, {" profile_pprof_test " + buildId + " [FN][FL][LN][IN]"})) << raw.output;

  ShellResult top = Pprof("-top " + path);
  ASSERT_EQ(top.status, 0) << top.output;
  // The leaf's time belongs to the innermost inlined function; Outer has all of it cumulatively.
  EXPECT_TRUE(HasLines(top.output, {"30ms 75.00% 75.00% 30ms 75.00% symtest::InlinedCallee (inline)",
                                    "10ms 25.00% 100% 40ms 100% symtest::Outer"}))
      << top.output;

  ShellResult list = Pprof("-list InlinedCallee " + path);  // reads the source file named in the profile
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_TRUE(HasLines(list.output, {"ROUTINE ======================== symtest::InlinedCallee in " + file}))
      << list.output;
  EXPECT_TRUE(HasLines(list.output, {" 30ms 30ms " + std::to_string(symtest::kCalleeLine) + ": "})) << list.output;
}

// A frame named without an address is a function of its own, one location for every sample that
// names it, beside the symbolized stacks and in no mapping.
TEST_F(GoPprof, ShowsAFrameNamedWithoutAnAddressAsAFunctionOfItsOwn) {
  symtest::Stack stack = symtest::Outer();
  ProfileData d = CpuProfile({
      {{stack.leaf, stack.caller}, {3, 30000000}, {}},
      {{}, {2, 20000000}, {}, {}, "(nothing to name)"},
      {{}, {1, 10000000}, {}, {}, "(nothing to name)"},
  });
  std::string path = WriteProfile(d);

  ShellResult raw = Pprof("-raw " + path);
  ASSERT_EQ(raw.status, 0) << raw.output;
  raw.output = WithoutColumns(raw.output);
  // Go 1.19's pprof merges the two samples of one location, Go 1.24's lists them apart.
  EXPECT_TRUE(HasLines(raw.output, {"samples/count cpu/nanoseconds", " 3 30000000: 1 2 ", " 3 30000000: 3 "}) ||
              HasLines(raw.output,
                       {"samples/count cpu/nanoseconds", " 3 30000000: 1 2 ", " 2 20000000: 3 ", " 1 10000000: 3 "}))
      << raw.output;
  EXPECT_TRUE(HasLines(raw.output, {" 3: 0x0 (nothing to name) :0 s=0()", "Mappings", "1: "})) << raw.output;
  ShellResult top = Pprof("-top " + path);
  ASSERT_EQ(top.status, 0) << top.output;
  EXPECT_TRUE(HasLines(top.output, {"30ms 50.00% 50.00% 30ms 50.00% (nothing to name)",
                                    "30ms 50.00% 100% 30ms 50.00% symtest::InlinedCallee (inline)"}))
      << top.output;
}

// Each mapping claims what its frames have: the C library's, named from its symbol table, functions
// only, so that pprof neither takes files and lines for given nor symbolizes it again.
TEST_F(GoPprof, MappingsClaimWhatTheirFramesHave) {
  symtest::Stack stack = symtest::Outer();
  const auto inLibc = reinterpret_cast<uintptr_t>(&getpid) + 1;
  Symbols s = Symbolize({stack.leaf, inLibc});
  ASSERT_EQ(s.objects.size(), 2u);
  ASSERT_EQ(s.addresses[1].frames.size(), 1u);
  ASSERT_EQ(s.addresses[1].frames[0].file, "") << "the C library's frames have lines here: pick another case";
  ShellResult raw =
      Pprof("-raw " +
            WriteProfile(CpuProfile({{{stack.leaf}, {1, 10000000}, {}}, {{inLibc, stack.caller}, {1, 10000000}, {}}})));
  ASSERT_EQ(raw.status, 0) << raw.output;
  const std::string libc = s.objects[1].path.substr(s.objects[1].path.rfind('/') + 1);
  EXPECT_TRUE(HasLines(raw.output, {" profile_pprof_test " + s.objects[0].buildId + " [FN][FL][LN][IN]",
                                    " " + libc + " " + s.objects[1].buildId + " [FN]"}))
      << raw.output;
  EXPECT_EQ(raw.output.find(libc + " " + s.objects[1].buildId + " [FN]["), std::string::npos) << raw.output;
}

// drop_frames reaches pprof: the inlined leaf goes, and its time is its caller's own.
TEST_F(GoPprof, DropsTheFramesDropFramesNames) {
  symtest::Stack stack = symtest::Outer();
  ProfileData d = CpuProfile({
      {{stack.leaf, stack.caller}, {3, 30000000}, {}, {}},
      {{stack.caller}, {1, 10000000}, {}, {}},
  });
  d.dropFrames = "symtest::Inlined.*";
  d.comments = {"a comment"};
  ShellResult top = Pprof("-top " + WriteProfile(d));
  ASSERT_EQ(top.status, 0) << top.output;
  EXPECT_TRUE(HasLines(
      top.output, {"30ms 75.00% 75.00% 30ms 75.00% symtest::RealCaller", "10ms 25.00% 100% 40ms 100% symtest::Outer"}))
      << top.output;
  EXPECT_EQ(top.output.find("InlinedCallee"), std::string::npos) << top.output;
  ShellResult comments = Pprof("-comments " + WriteProfile(d));
  EXPECT_NE(comments.output.find("a comment"), std::string::npos) << comments.output;
}

TEST(GzipCompress, RoundTripsThroughGzip) {
  if (!OnPath("gzip")) GTEST_SKIP() << "gzip not installed";
  std::string bytes;  // more than the largest window, and not all of it compressible
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 300000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes += i % 3 == 0 ? static_cast<char>(x) : 'a';
  }
  std::string gz, empty;
  EXPECT_EQ(GzipCompress(bytes, &gz), "");
  EXPECT_EQ(GzipCompress("", &empty), "");
  TempDir dir;
  WriteFile(dir.File("out.gz"), gz + empty);  // a second, empty member: gzip reads both
  ShellResult r = RunWithErrors("gzip -dc < " + dir.File("out.gz") + " > " + dir.File("out"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(dir.File("out")), bytes);
}

}  // namespace
}  // namespace profile
