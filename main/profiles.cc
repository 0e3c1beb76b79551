#include "main/profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "main/exit.h"
#include "profile/profile.h"

namespace {

// The system's reason in the usual lower-case form of error texts ("no such file or directory").
std::string Lower(std::string reason) {
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// A profile's file: a regular file goes by its name and is replaced when written; anything else
// (a pipe, a device) is written through the descriptor opened for it.
struct ProfileFile {
  int fd = -1;
  std::string name;
};

// The running CPU profile's file; one at a time.
bool cpuOn = false;
ProfileFile cpuFile;

// Completes the CPU profile. Returns the failure's logger text, or an empty string. Out of memory,
// std::bad_alloc leaves it, and the file is as it was: no file is made before the last allocation.
std::string StopCpu() {
  if (!cpuOn) return {};
  cpuOn = false;
  std::string reason = profile::StopCpuProfile();
  if (!reason.empty()) return "write " + cpuFile.name + ": " + Lower(reason);
  if (cpuFile.fd >= 0 && close(cpuFile.fd) != 0) return "close " + cpuFile.name + ": " + Lower(std::strerror(errno));
  return {};
}

// `reportOutOfMemory` false: the caller reports it, as main does for an exception that unwinds.
void StopCpuBeforeExit(bool reportOutOfMemory) {
  std::string failure;
  try {
    failure = StopCpu();
  } catch (const std::bad_alloc&) {
    if (reportOutOfMemory) failure = "write " + cpuFile.name + ": out of memory";
  }
  if (!failure.empty()) LogLine(failure);
}

// A running CPU profile is completed before the logger ends the process.
[[noreturn]] void Fail(const char* op, const std::string& name, const std::string& reason) {
  StopCpuBeforeExit(true);
  LogFatal(std::string(op) + " " + name + ": " + Lower(reason));
}

void CloseProfileFile(int fd, const std::string& name) {
  if (close(fd) != 0) Fail("close", name, std::strerror(errno));
}

// Opened now, so that a name that cannot be created fails before the work, and not truncated: the
// file may hold the whole profile of another run writing the same name, which is replaced whole
// or not at all. A regular file's descriptor is not kept: replacing takes a new file.
ProfileFile OpenProfileFile(const std::string& name) {
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) Fail("open", name, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    CloseProfileFile(fd, name);
    return {-1, name};
  }
  return {fd, name};
}

}  // namespace

CpuProfile::CpuProfile(const std::string& name) {
  if (name.empty()) return;
  cpuFile = OpenProfileFile(name);
  cpuOn = true;
  // Ignored: a profile already running leaves the run as it is.
  if (cpuFile.fd >= 0) {
    profile::StartCpuProfile(cpuFile.fd);
  } else {
    profile::StartCpuProfile(cpuFile.name);
  }
}

// Left by an exception, which main reports: a FatalError, or std::bad_alloc, in which case a stop
// that runs out of memory as well would only repeat it.
CpuProfile::~CpuProfile() { StopCpuBeforeExit(false); }

void CpuProfile::Finish() {
  std::string failure = StopCpu();
  if (!failure.empty()) LogFatal(failure);
}

void WriteHeapProfileFile(const std::string& name) {
  const ProfileFile file = OpenProfileFile(name);
  std::string reason = file.fd >= 0 ? profile::WriteHeapProfile(file.fd) : profile::WriteHeapProfile(file.name);
  if (!reason.empty()) Fail("write", name, reason);
  if (file.fd >= 0) CloseProfileFile(file.fd, name);
}
