// Hand-written functions whose call frame information is known to the byte, for the build step's
// frame-record ranges, one set per architecture (frame_records_fixture_<arch>.cc, chosen by the
// build). Never called: only their addresses matter.
#pragma once

#include <utility>
#include <vector>

namespace profile {

struct FrameRecordCase {
  const char* name;
  const char* begin;  // the function's code
  const char* end;
  std::vector<std::pair<const char*, const char*>> records;  // exactly where it keeps a frame record
};

// The same shapes on every architecture: a standard record with two epilogues, a signal frame, a
// callee-saved register first, a CFA given by an expression, the frame pointer's rule overwritten;
// and what only the architecture has.
std::vector<FrameRecordCase> FrameRecordCases();

}  // namespace profile
