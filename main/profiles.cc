#include "main/profiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "main/exit.h"
#include "main/options.h"
#include "profile/profile.h"
#include "support/io.h"

namespace {

// The running CPU profile's file name; one profile at a time.
bool g_cpuOn = false;
std::string g_cpuName;

// Completes the CPU profile. Returns the failure's logger text, or an empty string.
std::string StopCpu() {
  if (!g_cpuOn) return {};
  g_cpuOn = false;
  return profile::StopCpuProfile();
}

// `reportOutOfMemory` false: the caller reports it, as main does for an exception that unwinds.
void StopCpuBeforeExit(bool reportOutOfMemory) {
  std::string failure;
  try {
    failure = StopCpu();
  } catch (const std::bad_alloc&) {
    if (reportOutOfMemory) failure = "write " + g_cpuName + ": out of memory";
  }
  if (!failure.empty()) LogLine(failure);
}

// A running CPU profile is completed before the logger ends the process.
[[noreturn]] void Fail(const std::string& line) {
  StopCpuBeforeExit(true);
  LogFatal(line);
}

}  // namespace

CpuProfile::CpuProfile(const Options& options) {
  if (options.cpuprofile.empty()) return;
  profile::ProfileFile file(options.cpuprofile);
  if (!file.ok()) LogFatal(file.error());
  if (!options.memprofile.empty() && file.IsNamedBy(options.memprofile)) {
    file.RemoveIfCreated();
    ExitWithOptionError("-cpuprofile=" + options.cpuprofile + " and -memprofile=" + options.memprofile +
                        " name the same file");
  }
  g_cpuName = options.cpuprofile;
  g_cpuOn = true;
  profile::StartCpuProfile(std::move(file));  // ignored: a profile already running stays as it is
}

// Left by an exception, which main reports: a FatalError, or std::bad_alloc, in which case a stop
// that runs out of memory as well would only repeat it.
CpuProfile::~CpuProfile() { StopCpuBeforeExit(false); }

void CpuProfile::Finish() {
  std::string failure = StopCpu();
  if (!failure.empty()) LogFatal(failure);
}

void WriteHeapProfileFile(const std::string& name) {
  profile::ProfileFile file(name);
  if (!file.ok()) Fail(file.error());
  if (std::string failure = profile::WriteHeapProfile(std::move(file)); !failure.empty()) Fail(failure);
}

void FlushStandardOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const std::string reason = ErrnoReason(errno);
  std::clearerr(stdout);
  Fail("write standard output: " + reason);
}
