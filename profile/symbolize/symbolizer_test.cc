/*
 * These tests check symbolization from its parts up to the whole, in the test's own process. The
 * name-shortening functions, the maps parser and the mapping lookup run on literal strings and
 * addresses, so those results do not depend on the machine. The regions from LoadedCode are
 * compared with what ReadSelfMaps returns for the running process. The remaining tests pass real
 * code addresses, taken from the fixture's functions or from libc through dlsym, to Symbolize and
 * compare frames and mappings. Fixture line numbers and the file name come from the fixture's
 * constants, which have to move with its source.
 */
#include "profile/symbolize/symbolizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/emulator.h"
#include "testing/maps_test_helper.h"
#include "testing/symbol_fixture.h"

namespace profile {
namespace {

// readlink writes no terminating zero, so the string is built from the returned length; a failed
// call gives an empty path.
std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(FunctionNameFromDemangled, KeepsOnlyTheQualifiedName) {
  const struct {
    const char* demangled;
    const char* name;
  } cases[] = {
      {"FindLoops(CFG*, LSG*)", "FindLoops"},
      {"havlak::Finder::Run(int) const &", "havlak::Finder::Run"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector::push_back"},
      {"void std::__sort<int*, Less>(int*, int*, Less)", "std::__sort"},
      {"unsigned long Hash<std::pair<int, int> >(std::pair<int, int>)", "Hash"},
      {"(anonymous namespace)::Walk(int) [clone .isra.0] [clone .cold]", "(anonymous namespace)::Walk"},
      // Lambdas read as the debug information names them, whichever compiler named them.
      {"FindLoops(CFG const&, LSG&)::{lambda(long)#1}::operator()(long) const", "FindLoops::{lambda}::operator()"},
      {"Graph::Walk() const::{lambda()#2}::operator()() const", "Graph::Walk::{lambda}::operator()"},
      {"(anonymous namespace)::Collapse(RunState&)::$_0::operator()(long) const",
       "(anonymous namespace)::Collapse::{lambda}::operator()"},
      {"Price::$_12::operator()() const", "Price::{lambda}::operator()"},
      {"Cost$_0::Run()", "Cost$_0::Run"},
      {"Table::{unnamed type#1}::Get()", "Table::{unnamed type#1}::Get"},
      {"std::function<void (int)>::operator()(int) const", "std::function::operator()"},
      {"bool operator< <Key>(Key const&, Key const&)", "operator<"},
      {"Node<int>::operator>(Node<int> const&)", "Node::operator>"},
      {"Stream::operator<<=(int)", "Stream::operator<<="},
      {"Ptr<int>::operator->() const", "Ptr::operator->"},
      {"operator new(unsigned long)", "operator new"},
      {"Holder::operator std::vector<int, std::allocator<int> >() const", "Holder::operator std::vector"},
      {"non-virtual thunk to Base::Run()", "non-virtual thunk to Base::Run"},
      {"profile::WriteHeapProfile[abi:cxx11](int)", "profile::WriteHeapProfile"},
      {"std::__cxx11::basic_string<char>::_M_create[abi:cxx11](unsigned long&)",
       "std::__cxx11::basic_string::_M_create"},
      {"Table::operator[](int) [clone .cold]", "Table::operator[]"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(FunctionNameFromDemangled(c.demangled), c.name) << c.demangled;
}

// Input here has no parameter list, so a parenthesis outside template arguments belongs to the
// name and has to survive.
TEST(FunctionNameFromQualifiedName, DropsTemplateArgumentsOnly) {
  // Angle brackets nest: the ">" that closes "<lambda(long)" must not end the argument list of
  // ForEach, and "Run()" disappears with that list.
  EXPECT_EQ(FunctionNameFromQualifiedName("SmallSet<BasicBlock*, 4>::ForEach<Run()::<lambda(long)> >"),
            "SmallSet::ForEach");
  EXPECT_EQ(FunctionNameFromQualifiedName("(anonymous namespace)::Less::operator()"),
            "(anonymous namespace)::Less::operator()");
}

TEST(FunctionNameFromLinkageName, DemanglesOnlyItaniumNames) {
  EXPECT_EQ(FunctionNameFromLinkageName("_ZN7symtest10RealCallerEv"), "symtest::RealCaller");
  // This demangles to "void ns::f<int>(int)", so the return type, template arguments and
  // parameters all have to go.
  EXPECT_EQ(FunctionNameFromLinkageName("_ZN2ns1fIiEEvT_"), "ns::f");
  EXPECT_EQ(FunctionNameFromLinkageName("main"), "main");
  // The "_Z" prefix alone does not make a mangled name; what cannot be demangled comes back
  // unchanged.
  EXPECT_EQ(FunctionNameFromLinkageName("_Znot_mangled"), "_Znot_mangled");
  // Symbol versions, the default one and another, go; a lone "@" is a name.
  EXPECT_EQ(FunctionNameFromLinkageName("__libc_start_main@@GLIBC_2.34"), "__libc_start_main");
  EXPECT_EQ(FunctionNameFromLinkageName("memcpy@GLIBC_2.2.5"), "memcpy");
  // The version is not part of the mangling, so it has to be cut off before the name can be
  // demangled.
  EXPECT_EQ(FunctionNameFromLinkageName("_ZSt9terminatev@@GLIBCXX_3.4"), "std::terminate");
  EXPECT_EQ(FunctionNameFromLinkageName("@"), "@");
  EXPECT_EQ(FunctionNameFromLinkageName(""), "");
}

TEST(ParseMaps, ReadsExecutableRangesOffsetsAndPathsWithSpaces) {
  std::vector<MappedObject> maps = ParseMaps(
      "55d0c0000000-55d0c0001000 r--p 00000000 08:01 123 /opt/my prog\n"
      "55d0c0001000-55d0c0005000 r-xp 00001000 08:01 123 /opt/my prog\n"
      "7ffd00000000-7ffd00021000 rwxp 00000000 00:00 0 \n"
      "garbage\n"
      "7ffd00100000-7ffd00102000 r-xp 00000000 00:00 0                          [vdso]");
  // Of five lines, the r--p mapping and the garbage are dropped. The last one counts although no
  // newline ends it. ASSERT, because the indexing below needs all three entries.
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].start, 0x55d0c0001000u);
  EXPECT_EQ(maps[0].limit, 0x55d0c0005000u);
  EXPECT_EQ(maps[0].fileOffset, 0x1000u);
  EXPECT_EQ(maps[0].path, "/opt/my prog");
  // Anonymous executable memory keeps its entry, with an empty path.
  EXPECT_EQ(maps[1].path, "");
  EXPECT_EQ(maps[2].path, "[vdso]");

  // Ranges are half-open: the start belongs to the mapping and the limit does not. This address
  // lies one byte below the start, in the mapping dropped as not executable.
  EXPECT_EQ(FindMappedObject(maps, 0x55d0c0000fff), nullptr);
  // The result must point into the vector itself: Symbolize subtracts maps.data() from it to get
  // an index.
  EXPECT_EQ(FindMappedObject(maps, 0x55d0c0001000), &maps[0]);
  EXPECT_EQ(FindMappedObject(maps, 0x55d0c0004fff), &maps[0]);
  EXPECT_EQ(FindMappedObject(maps, 0x55d0c0005000), nullptr);
  EXPECT_EQ(FindMappedObject(maps, 0x1000), nullptr);
}

// The code regions found without /proc are the executable ones /proc/self/maps lists, with the
// same bounds, offsets and paths, and none is missing.
TEST(LoadedCode, SameRegionsAsTheExecutableMaps) {
  std::vector<MappedObject> maps = ReadSelfMaps();
  auto describe = [](const MappedObject& e) {
    // Three 64-bit numbers take at most 48 hex digits, and with the three separators and the
    // terminator 52 bytes. The path is appended outside the buffer, so its length does not matter.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llx-%llx@%llx ", static_cast<unsigned long long>(e.start),
                  static_cast<unsigned long long>(e.limit), static_cast<unsigned long long>(e.fileOffset));
    return buf + e.path;
  };
  std::vector<std::string> fromMaps, fromLinker;
  for (const MappedObject& e : maps) {
    // The emulator's signal trampoline: a page of code in no object the program loaded.
    if (e.path.empty() && RunsEmulated()) continue;
    // The kernel provides this page at a fixed address; it belongs to no loaded object.
    if (e.path != "[vsyscall]") fromMaps.push_back(describe(e));
  }
  // Library paths as loaded: resolved one by one they are the ones the maps show.
  for (MappedObject e : LoadedCode()) {
    e.path = ResolvedPath(e.path);
    fromLinker.push_back(describe(e));
  }
  // Comparing vectors also requires the same order and no duplicates.
  EXPECT_EQ(fromLinker, fromMaps);
  EXPECT_EQ(ExecutablePath(), SelfPath());
}

// A lambda's closure has no name in the debug information; one declared in a nested block is named
// as one in the function's outermost block is.
TEST(Symbolize, LambdaInANestedBlockReadsAsALambda) {
  Symbols s = Symbolize({symtest::LambdaInBlock(1)});
  ASSERT_EQ(s.addresses.size(), 1u);
  const std::vector<SourceFrame>& frames = s.addresses[0].frames;
  ASSERT_FALSE(frames.empty());
  if (frames.size() == 1 && frames[0].name == "symtest::LambdaInBlock") {
    GTEST_SKIP() << "the compiler left the inlined lambda no frame of its own (clang 19)";
  }
  EXPECT_EQ(frames[0].name, "symtest::LambdaInBlock::{lambda}::operator()");
  // A lambda compiled as a function of its own has no enclosing frame, so the second frame is
  // checked only if there is one.
  if (frames.size() > 1) {
    EXPECT_EQ(frames[1].name, "symtest::LambdaInBlock");
  }
}

TEST(Symbolize, InlinedCalleeFirstThenItsCallersAtTheirCallSites) {
  symtest::Stack stack = symtest::Outer();
  Symbols s = Symbolize({stack.leaf, stack.caller});
  ASSERT_EQ(s.addresses.size(), 2u);

  const std::vector<SourceFrame>& leaf = s.addresses[0].frames;
  // One address gives two frames, because InlinedCallee was inlined into RealCaller at that point.
  ASSERT_EQ(leaf.size(), 2u);
  EXPECT_EQ(leaf[0].name, "symtest::InlinedCallee");
  EXPECT_EQ(leaf[0].line, symtest::kCalleeLine);
  // startLine is the line of the function's declaration, which the fixture keeps directly above
  // the line being executed.
  EXPECT_EQ(leaf[0].startLine, symtest::kCalleeLine - 1);
  EXPECT_EQ(leaf[1].name, "symtest::RealCaller");
  EXPECT_EQ(leaf[1].systemName, "_ZN7symtest10RealCallerEv");
  // For a frame with something inlined into it, the line is that of the call, not of the address
  // itself.
  EXPECT_EQ(leaf[1].line, symtest::kCallerLine);
  for (const SourceFrame& f : leaf) EXPECT_EQ(f.file, symtest::kFile) << f.file;

  const std::vector<SourceFrame>& caller = s.addresses[1].frames;
  ASSERT_EQ(caller.size(), 1u);
  EXPECT_EQ(caller[0].name, "symtest::Outer");
  EXPECT_EQ(caller[0].line, symtest::kOuterLine);

  // Both addresses lie in the same mapping, which must be listed once.
  ASSERT_EQ(s.objects.size(), 1u);
  EXPECT_EQ(s.addresses[0].object, 0);
  EXPECT_EQ(s.addresses[1].object, 0);
  const MappedObject& exe = s.objects[0];
  EXPECT_EQ(exe.path, SelfPath());
  EXPECT_LE(exe.start, stack.leaf);
  EXPECT_LT(stack.leaf, exe.limit);
  EXPECT_EQ(exe.buildId.find_first_not_of("0123456789abcdef"), std::string::npos);
  // An empty ID would pass the digit check above. Sixteen digits are 8 bytes; a 20-byte SHA-1 ID
  // has 40.
  EXPECT_GE(exe.buildId.size(), 16u) << "linked without --build-id?";
}

TEST(Symbolize, SymbolTableWithoutDebugInfoLibrariesAndNothingOutsideMappings) {
  // RTLD_NOLOAD only returns a handle to a library that is already loaded.
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  // The offset moves the address past the entry point, so the lookup has to find the function
  // covering it rather than an exact start.
  auto inLibc = reinterpret_cast<uintptr_t>(dlsym(libc, "qsort")) + 4;
  // This gives back only the reference taken above; the program's own use keeps libc mapped and
  // the address valid.
  dlclose(libc);
  auto noDebugInfo = reinterpret_cast<uintptr_t>(&symtest::WithoutDebugInfo) + 1;
  symtest::Stack stack = symtest::Outer();
  Symbols s = Symbolize({0x10, inLibc, noDebugInfo, stack.leaf});

  EXPECT_TRUE(s.addresses[0].frames.empty());
  EXPECT_EQ(s.addresses[0].object, -1);

  const SymbolizedAddress& lib = s.addresses[1];  // with or without libc's debug information
  ASSERT_FALSE(lib.frames.empty());
  // The last frame is the real function, whatever was inlined into it. Searching for the substring
  // also accepts an internal alias that contains the public name.
  EXPECT_NE(lib.frames.back().name.find("qsort"), std::string::npos) << lib.frames.back().name;
  ASSERT_GE(lib.object, 0);
  EXPECT_NE(s.objects[lib.object].path.find("libc.so"), std::string::npos);

  const SymbolizedAddress& bare = s.addresses[2];
  // A symbol table supplies a name only, so there is one frame, and file and line keep their empty
  // values.
  ASSERT_EQ(bare.frames.size(), 1u);
  EXPECT_EQ(bare.frames[0].name, "symtest::WithoutDebugInfo");
  EXPECT_EQ(bare.frames[0].systemName, "_ZN7symtest16WithoutDebugInfoEi");
  EXPECT_EQ(bare.frames[0].file, "");
  EXPECT_EQ(bare.frames[0].line, 0);

  // The program's own mapping comes first even when a library's address came first.
  EXPECT_EQ(s.addresses[2].object, 0);
  EXPECT_EQ(s.addresses[3].object, 0);
  EXPECT_EQ(s.objects[0].path, SelfPath());
}

TEST(Symbolize, ManyAddressesOfOneLibraryInOneCall) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  const char* names[] = {"getenv", "qsort", "atoi", "bsearch", "div"};
  std::vector<uintptr_t> addresses;
  for (int offset : {1, 3}) {  // unsorted, and two addresses in each function
    // All names are added with the first offset, then all with the second, so names[i % 5] below
    // is the function of address i: index 7 is atoi + 3. The 5 must match the number of names.
    for (const char* name : names) addresses.push_back(reinterpret_cast<uintptr_t>(dlsym(libc, name)) + offset);
  }
  dlclose(libc);
  Symbols s = Symbolize(addresses);
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::vector<SourceFrame>& frames = s.addresses[i].frames;
    ASSERT_FALSE(frames.empty()) << names[i % 5];
    EXPECT_EQ(frames.back().name, names[i % 5]);
  }
}

TEST(Symbolize, SameAnswersFromConcurrentThreads) {
  symtest::Stack stack = symtest::Outer();
  std::string names[2];
  // Each thread writes only its own string, so Symbolize is all they share. The strings are read
  // after both joins.
  auto work = [&](std::string* out) {
    Symbols s = Symbolize({stack.leaf});
    for (const SourceFrame& f : s.addresses[0].frames) *out += f.name + ";";
  };
  std::thread a(work, &names[0]), b(work, &names[1]);
  a.join();
  b.join();
  EXPECT_EQ(names[0], "symtest::InlinedCallee;symtest::RealCaller;");
  EXPECT_EQ(names[1], names[0]);
}

}  // namespace
}  // namespace profile
