// The symbolizer's DWARF reader, through libdw and libdwfl: for a code address of a module, the
// function, the functions inlined into it down to the address (each with its caller's call site),
// their names, and the innermost one's file and line. Symbolize and the build step that makes the
// frame table both reach it through ModuleFrames (module_frames.h), so they give the same answers.
// Must not ask a debuginfod server (a profile must not wait on a download) or read a module's
// separate debug file for DWARF. Nothing here is signal-safe: it allocates and reads files.
#pragma once

#include <elfutils/libdwfl.h>

#include <memory>
#include <string>
#include <vector>

#include "profile/symbolize/source_frame.h"

namespace profile {

// libdwfl callbacks for this process's modules and for a file reported by path; separate debug
// files are found only by build ID under /usr/lib/debug.
extern const Dwfl_Callbacks kProcessCallbacks;
extern const Dwfl_Callbacks kFileCallbacks;

struct DwarfIndex;

class DwarfFrames {
 public:
  DwarfFrames();
  ~DwarfFrames();

  // Appends the frames at module address `addr`, innermost first; false, appending nothing, when
  // the module's own file has no DWARF (a system library's sits in a compressed debug file whose
  // inflation alone costs tens of milliseconds) or its DWARF does not cover the address.
  bool Append(Dwfl_Module* mod, Dwarf_Addr addr, std::vector<SourceFrame>* frames);

  // Forgets every module: after a new report some may be gone.
  void Clear();

 private:
  std::unique_ptr<DwarfIndex> index_;  // built as lookups need it
};

}  // namespace profile
