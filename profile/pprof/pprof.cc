// The pprof builder: samples + symbols -> Profile message. Ids start at 1 in order of first use.
#include "profile/pprof/pprof.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <tuple>
#include <unordered_map>

#include "profile/pprof/wire.h"
#include "profile/symbolize/symbolizer.h"
#include "support/text.h"

namespace profile {
namespace {

// Field numbers of profile.proto.
enum ProfileField {
  kSampleType = 1,
  kSample = 2,
  kMapping = 3,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kDropFrames = 7,
  kTimeNanos = 9,
  kDurationNanos = 10,
  kPeriodType = 11,
  kPeriod = 12,
  kComment = 13,
};
enum ValueTypeField { kValueTypeType = 1, kValueTypeUnit = 2 };
enum SampleField { kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3 };
enum LabelField { kLabelKey = 1, kLabelStr = 2, kLabelNum = 3 };
enum MappingField {
  kMappingId = 1,
  kMappingStart = 2,
  kMappingLimit = 3,
  kMappingOffset = 4,
  kMappingFilename = 5,
  kMappingBuildId = 6,
  kHasFunctions = 7,
  kHasFilenames = 8,
  kHasLineNumbers = 9,
  kHasInlineFrames = 10,
};
enum LocationField { kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4 };
enum LineField { kLineFunctionId = 1, kLineLine = 2 };
enum FunctionField {
  kFunctionId = 1,
  kFunctionName = 2,
  kFunctionSystemName = 3,
  kFunctionFilename = 4,
  kFunctionStartLine = 5
};

class StringTable {
 public:
  StringTable() { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, inserted] = index_.try_emplace(s, static_cast<int64_t>(strings_.size()));
    if (inserted) strings_.push_back(&it->first);
    return it->second;
  }
  // The format's strings are UTF-8, which strict readers check: a file name or symbol may hold
  // any bytes.
  void Write(WireWriter* w) const {
    for (const std::string* s : strings_) {
      if (IsValidUtf8(*s)) {
        w->Bytes(kStringTable, *s);
      } else {
        w->Bytes(kStringTable, EscapeInvalidUtf8(*s));
      }
    }
  }

 private:
  std::unordered_map<std::string, int64_t> index_;  // node-based: keys stay put
  std::vector<const std::string*> strings_;
};

WireWriter EncodeValueType(const ValueType& t, StringTable* strings) {
  WireWriter w;
  w.Int(kValueTypeType, strings->Index(t.type));
  w.Int(kValueTypeUnit, strings->Index(t.unit));
  return w;
}

// What a mapping's frames carry, as pprof's own symbolizer sets a mapping's flags: a kind is there
// when some frame has it.
struct FrameKinds {
  bool functions = false, files = false, lines = false, inlined = false;
  void Add(const std::vector<SourceFrame>& frames) {
    inlined = inlined || frames.size() > 1;
    for (const SourceFrame& f : frames) {
      functions = functions || !f.name.empty();
      files = files || !f.file.empty();
      lines = lines || f.line > 0;
    }
  }
};

bool SameFunction(const SourceFrame& a, const SourceFrame& b) {
  return a.name == b.name && a.systemName == b.systemName && a.file == b.file && a.startLine == b.startLine;
}

// Drops frames that would show one call as a function calling itself, and count it twice in its
// cumulative figures. GCC's partial inlining puts a function's head into its callers, and the
// head calls the rest, split off as a clone of the function: a call site whose innermost inlined
// frame is the function its callee is. That frame goes from the call site's location. (A
// recursive function whose first call is inlined has the same frames: it shows one call less.)
void FoldSelfCalls(const std::vector<Sample>& samples, const std::unordered_map<uintptr_t, uint64_t>& ids,
                   Symbols* symbols) {
  std::vector<bool> head(symbols->addresses.size(), false);
  for (const Sample& s : samples) {
    for (size_t i = 0; i + 1 < s.stack.size(); ++i) {
      const std::vector<SourceFrame>& callee = symbols->addresses[ids.at(s.stack[i]) - 1].frames;
      const std::vector<SourceFrame>& caller = symbols->addresses[ids.at(s.stack[i + 1]) - 1].frames;
      if (!callee.empty() && caller.size() > 1 && SameFunction(callee.back(), caller.front())) {
        head[ids.at(s.stack[i + 1]) - 1] = true;
      }
    }
  }
  for (size_t i = 0; i < head.size(); ++i) {
    std::vector<SourceFrame>& frames = symbols->addresses[i].frames;
    if (head[i]) frames.erase(frames.begin());
    // GCC's debug information may also nest a function's inlined code in an inlined copy of the
    // same function at the same line (CompactVec::end's two branches): one call, not two.
    auto same = [](const SourceFrame& a, const SourceFrame& b) { return SameFunction(a, b) && a.line == b.line; };
    frames.erase(std::unique(frames.begin(), frames.end(), same), frames.end());
  }
}

class Builder {
 public:
  explicit Builder(StringTable* strings) : strings_(strings) {}

  // Location ids of the samples' addresses, one Location per distinct address.
  std::unordered_map<uintptr_t, uint64_t> AddLocations(const std::vector<Sample>& samples) {
    std::unordered_map<uintptr_t, uint64_t> ids;
    std::vector<uintptr_t> addresses;
    for (const Sample& s : samples) {
      if (!s.frameName.empty()) continue;
      for (uintptr_t pc : s.stack) {
        if (ids.try_emplace(pc, addresses.size() + 1).second) addresses.push_back(pc);
      }
    }
    Symbols symbols = Symbolize(addresses);
    // A profile without samples still names the program's mapping, where this code runs: pprof
    // makes up a blank one for a profile that has none.
    if (addresses.empty()) symbols.objects = Symbolize({reinterpret_cast<uintptr_t>(&EncodeProfile)}).objects;
    FoldSelfCalls(samples, ids, &symbols);
    std::vector<FrameKinds> kinds(symbols.objects.size());
    for (const SymbolizedAddress& a : symbols.addresses) {
      if (a.object >= 0) kinds[a.object].Add(a.frames);
    }
    for (size_t i = 0; i < symbols.objects.size(); ++i) AddMapping(i + 1, symbols.objects[i], kinds[i]);
    for (size_t i = 0; i < addresses.size(); ++i) {
      const SymbolizedAddress& a = symbols.addresses[i];
      WireWriter loc;
      loc.Uint(kLocationId, i + 1);
      loc.Uint(kLocationMappingId, a.object >= 0 ? static_cast<uint64_t>(a.object) + 1 : 0);
      loc.Uint(kLocationAddress, addresses[i]);
      for (const SourceFrame& f : a.frames) {
        WireWriter line;
        line.Uint(kLineFunctionId, FunctionId(f));
        line.Int(kLineLine, f.line);
        loc.Message(kLocationLine, line);
      }
      locations_.Message(kLocation, loc);
    }
    nextLocationId_ = addresses.size() + 1;
    return ids;
  }

  // The location of a frame named without an address (Sample::frameName), made on first use after
  // AddLocations.
  uint64_t NamedLocationId(const std::string& name) {
    auto [it, inserted] = namedIds_.try_emplace(name, nextLocationId_);
    if (!inserted) return it->second;
    ++nextLocationId_;
    SourceFrame frame;
    frame.name = name;
    WireWriter line;
    line.Uint(kLineFunctionId, FunctionId(frame));
    WireWriter loc;
    loc.Uint(kLocationId, it->second);
    loc.Message(kLocationLine, line);
    locations_.Message(kLocation, loc);
    return it->second;
  }

  const WireWriter& mappings() const { return mappings_; }
  const WireWriter& locations() const { return locations_; }
  const WireWriter& functions() const { return functions_; }

 private:
  void AddMapping(uint64_t id, const MappedObject& o, const FrameKinds& kinds) {
    WireWriter m;
    m.Uint(kMappingId, id);
    m.Uint(kMappingStart, o.start);
    m.Uint(kMappingLimit, o.limit);
    m.Uint(kMappingOffset, o.fileOffset);
    // The file's name, not its path: go tool pprof opens a file the path names, for the source and
    // disassembly views, and then reads it instead of the profile's lines, with no address
    // translation (a position-independent executable's lines are dropped) and no inlined frames.
    // Named so, the views keep the profile's own lines; PPROF_BINARY_PATH still finds the file.
    m.Int(kMappingFilename, strings_->Index(o.path.substr(o.path.rfind('/') + 1)));
    m.Int(kMappingBuildId, strings_->Index(o.buildId));
    // What the frames have. With any of the first three set, pprof does not symbolize the
    // mapping again from the binary.
    m.Bool(kHasFunctions, kinds.functions);
    m.Bool(kHasFilenames, kinds.files);
    m.Bool(kHasLineNumbers, kinds.lines);
    m.Bool(kHasInlineFrames, kinds.inlined);
    mappings_.Message(kMapping, m);
  }

  uint64_t FunctionId(const SourceFrame& f) {
    auto key = std::tie(f.name, f.systemName, f.file, f.startLine);
    auto it = functionIds_.find(key);
    if (it != functionIds_.end()) return it->second;
    uint64_t id = functionIds_.size() + 1;
    functionIds_.emplace(std::make_tuple(f.name, f.systemName, f.file, f.startLine), id);
    WireWriter fn;
    fn.Uint(kFunctionId, id);
    fn.Int(kFunctionName, strings_->Index(f.name));
    fn.Int(kFunctionSystemName, strings_->Index(f.systemName));
    fn.Int(kFunctionFilename, strings_->Index(f.file));
    fn.Int(kFunctionStartLine, f.startLine);
    functions_.Message(kFunction, fn);
    return id;
  }

  StringTable* strings_;
  WireWriter mappings_, locations_, functions_;
  std::map<std::tuple<std::string, std::string, std::string, int64_t>, uint64_t, std::less<>> functionIds_;
  std::unordered_map<std::string, uint64_t> namedIds_;
  uint64_t nextLocationId_ = 1;
};

}  // namespace

std::string EncodeProfile(const ProfileData& data) {
  StringTable strings;
  WireWriter profile;
  for (const ValueType& t : data.sampleTypes) profile.Message(kSampleType, EncodeValueType(t, &strings));

  Builder builder(&strings);
  std::unordered_map<uintptr_t, uint64_t> locationIds = builder.AddLocations(data.samples);
  for (const Sample& s : data.samples) {
    assert(s.values.size() == data.sampleTypes.size() && "pprof rejects a sample with another value count");
    WireWriter sample;
    std::vector<int64_t> ids;
    ids.reserve(s.stack.size());
    if (!s.frameName.empty()) {
      ids.push_back(static_cast<int64_t>(builder.NamedLocationId(s.frameName)));
    } else {
      for (uintptr_t pc : s.stack) ids.push_back(static_cast<int64_t>(locationIds.at(pc)));
    }
    sample.PackedInts(kSampleLocationId, ids);
    sample.PackedInts(kSampleValue, s.values);
    for (const NumLabel& l : s.labels) {
      WireWriter label;
      label.Int(kLabelKey, strings.Index(l.key));
      label.Int(kLabelNum, l.value);
      sample.Message(kSampleLabel, label);
    }
    for (const StrLabel& l : s.strLabels) {
      WireWriter label;
      label.Int(kLabelKey, strings.Index(l.key));
      label.Int(kLabelStr, strings.Index(l.value));
      sample.Message(kSampleLabel, label);
    }
    profile.Message(kSample, sample);
  }
  WireWriter tail;  // fields after the string table, which they may add to
  if (!data.dropFrames.empty()) tail.Int(kDropFrames, strings.Index(data.dropFrames));
  tail.Int(kTimeNanos, data.timeNanos);
  tail.Int(kDurationNanos, data.durationNanos);
  tail.Message(kPeriodType, EncodeValueType(data.periodType, &strings));
  tail.Int(kPeriod, data.period);
  for (const std::string& c : data.comments) tail.Int(kComment, strings.Index(c));

  std::string out = profile.Take();
  out += builder.mappings().bytes();
  out += builder.locations().bytes();
  out += builder.functions().bytes();
  WireWriter table;
  strings.Write(&table);
  out += table.bytes();
  out += tail.bytes();
  return out;
}

}  // namespace profile
