// pprof room: the profile builder. Turns samples (stacks of code addresses with values) into one
// `Profile` protocol-buffer message, symbolizing the addresses inside this process (symbolize/);
// the wire writer and the gzip output sit beside it. Knows nothing of samplers or signals.
//
// Must not: call into sample/ or the public face.
// Addresses are written and symbolized exactly as given. Callers pass the interrupted PC for a
// leaf that was interrupted, and return address - 1 for every caller frame, so that a caller's
// line is the line of its call.
//
// Nothing here is safe in a signal handler: it allocates and reads debug information.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace profile {

struct ValueType {
  std::string type;
  std::string unit;
};

struct NumLabel {
  std::string key;
  int64_t value = 0;
};

struct StrLabel {
  std::string key;
  std::string value;
  auto operator<=>(const StrLabel&) const = default;
};

struct Sample {
  std::vector<uintptr_t> stack;  // leaf first, addresses as they are to be written
  std::vector<int64_t> values;   // one per sample type
  std::vector<NumLabel> labels;
  std::vector<StrLabel> strLabels = {};
  // When not empty, the sample's only frame instead of a stack: a function of this name at no
  // address and in no mapping, for what was counted without a stack (samples that were dropped).
  std::string frameName = {};  // a default: stacks are written without it
};

struct ProfileData {
  std::vector<ValueType> sampleTypes;
  ValueType periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;      // 0: not written
  int64_t durationNanos = 0;  // 0: not written
  // Frames readers drop from every stack, from the first match towards the leaf (pprof matches
  // the regular expression against whole function names); empty: not written.
  std::string dropFrames;
  std::vector<std::string> comments;
  std::vector<Sample> samples;
};

// Serialises `data` as a Profile message (not compressed), with locations, functions (demangled
// names, files, lines, inlined frames) and mappings (file names, build IDs) of this process.
std::string EncodeProfile(const ProfileData& data);

}  // namespace profile
