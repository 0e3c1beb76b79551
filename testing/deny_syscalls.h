// For tests and measurements: makes system calls fail with EPERM in the calling process and the
// programs it executes, as a container's seccomp profile or a sandbox does. Call it in a forked
// child.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <initializer_list>
#include <vector>

namespace profile {

// False when this system lets no filter be installed.
inline bool DenySyscallsForTest(std::initializer_list<unsigned> calls) {
  std::vector<sock_filter> f{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (unsigned nr : calls) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// perf_event_open refused, as Docker's default profile does; with `timersToo`, timer_create as
// well, as a stricter sandbox may.
inline bool DenyPerfEventsForTest(bool timersToo = false) {
  return timersToo ? DenySyscallsForTest({SYS_perf_event_open, SYS_timer_create})
                   : DenySyscallsForTest({SYS_perf_event_open});
}

}  // namespace profile
