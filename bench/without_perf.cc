// Runs a command where perf_event_open fails with EPERM, as under a container's seccomp profile:
// for measuring the CPU profile's clocks where the perf clock is refused.
//
//   without_perf COMMAND [ARG...]
#include <unistd.h>

#include <cstdio>

#include "testing/deny_syscalls.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_perf COMMAND [ARG...]\n");
    return 2;
  }
  if (!profile::DenyPerfEventsForTest()) {
    std::perror("without_perf: seccomp");
    return 125;
  }
  execvp(argv[1], argv + 1);
  std::perror("without_perf: exec");
  return 127;
}
