#include "main/profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "main/exit.h"
#include "profile/profile.h"

namespace {

// The system's reason in the usual lower-case form of error texts ("no such file or directory").
std::string Lower(std::string reason) {
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// The running CPU profile's file; one at a time.
int cpuFd = -1;
std::string cpuName;

// Completes the CPU profile. Returns the failure's logger text, or an empty string.
std::string StopCpu() {
  if (cpuFd < 0) return {};
  int fd = cpuFd;
  cpuFd = -1;
  std::string reason = profile::StopCpuProfile();
  if (!reason.empty()) return "write " + cpuName + ": " + Lower(reason);
  if (close(fd) != 0) return "close " + cpuName + ": " + Lower(std::strerror(errno));
  return {};
}

void StopCpuBeforeExit() {
  std::string failure = StopCpu();
  if (!failure.empty()) LogLine(failure);
}

// A running CPU profile is completed before the logger ends the process.
[[noreturn]] void Fail(const char* op, const std::string& name, const std::string& reason) {
  StopCpuBeforeExit();
  LogFatal(std::string(op) + " " + name + ": " + Lower(reason));
}

// `truncate` false leaves an existing file's bytes to the profile writer, which writes over them and
// cuts what is left past the profile, also when the write fails: the same file in the end, without
// freeing blocks that are taken again at once. Only for a file written right after it is opened.
int CreateProfileFile(const std::string& name, bool truncate) {
  int fd = open(name.c_str(), O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0) | O_CLOEXEC, 0666);
  if (fd < 0) Fail("open", name, std::strerror(errno));
  return fd;
}

void CloseProfileFile(int fd, const std::string& name) {
  if (close(fd) != 0) Fail("close", name, std::strerror(errno));
}

}  // namespace

CpuProfile::CpuProfile(const std::string& name) {
  if (name.empty()) return;
  int fd = CreateProfileFile(name, true);  // the profile comes at the end of the run
  cpuFd = fd;
  cpuName = name;
  // Ignored: a profile that cannot start (one already running, no timer) leaves the run as it is.
  profile::StartCpuProfile(fd);
}

CpuProfile::~CpuProfile() { StopCpuBeforeExit(); }

void CpuProfile::Finish() {
  std::string failure = StopCpu();
  if (!failure.empty()) LogFatal(failure);
}

void WriteHeapProfileFile(const std::string& name) {
  int fd = CreateProfileFile(name, false);
  std::string reason = profile::WriteHeapProfile(fd);
  if (!reason.empty()) Fail("write", name, reason);
  CloseProfileFile(fd, name);
}
