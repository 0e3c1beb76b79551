#include "profile/sample/cpu_timer.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace profile {
namespace {

// Read by the handler: constant-initialised and never destroyed.
std::atomic<int> g_perfFd{-1};  // the running perf clock, else -1
std::atomic<int> g_readers{0};  // handlers between reading g_perfFd and their read()
std::atomic<uint64_t> g_periodNanos{1};
std::atomic<uint64_t> g_periodsTaken{0};

// The sampler serialises start and stop.
bool g_running = false;
CpuTimer g_last;
pid_t g_owner = 0;  // the process that opened the perf clock

bool SetIntervalTimer(int64_t periodNanos) {
  itimerval t{};
  t.it_interval.tv_sec = periodNanos / 1'000'000'000;
  t.it_interval.tv_usec = (periodNanos % 1'000'000'000) / 1000;
  t.it_value = t.it_interval;
  return setitimer(ITIMER_PROF, &t, nullptr) == 0;
}

int OpenTaskClock(int64_t periodNanos, bool userOnly) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.sample_period = static_cast<uint64_t>(periodNanos);
  attr.disabled = 1;
  attr.exclude_kernel = userOnly ? 1 : 0;
  attr.exclude_hv = 1;
  // pid 0, cpu -1: the calling thread wherever it runs.
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Seq-cst pairs with PeriodsForSignal: a handler either sees -1 or is waited for here, so that
// none reads a descriptor number reused after the close.
void StopReads() {
  g_perfFd.store(-1);
  while (g_readers.load() != 0) sched_yield();
}

// Each overflow sends SIGPROF, with the descriptor in si_fd, to this thread alone.
bool SignalThisThread(int fd) {
  const f_owner_ex owner{F_OWNER_TID, gettid()};
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETOWN_EX, &owner) == 0 && fcntl(fd, F_SETSIG, SIGPROF) == 0 &&
         fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// The running perf clock's descriptor, or -errno.
int StartTaskClock(int64_t periodNanos, bool* userOnly) {
  // Counting the kernel's time as well keeps page faults and system calls in the profile, as the
  // interval timer does; only privileged processes may (perf_event_paranoid 2).
  *userOnly = false;
  int fd = OpenTaskClock(periodNanos, false);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    *userOnly = true;
    fd = OpenTaskClock(periodNanos, true);
  }
  if (fd < 0) return -errno;
  if (!SignalThisThread(fd)) {
    const int error = errno;
    close(fd);
    return -error;
  }
  g_periodNanos.store(static_cast<uint64_t>(periodNanos));
  g_periodsTaken.store(0);
  g_perfFd.store(fd);
  // Enabled, it signals every overflow and runs on: nothing to re-arm, and no CPU time goes
  // uncounted between an overflow and the handler (PERF_EVENT_IOC_REFRESH 1, re-armed in the
  // handler, lost 3 % of it at 5,000 Hz).
  if (ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
    const int error = errno;
    StopReads();
    close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

CpuClock ClockForPeriod(int64_t periodNanos) {
  return periodNanos >= kIntervalTimerMinPeriodNanos ? CpuClock::kIntervalTimer : CpuClock::kPerfTaskClock;
}

CpuTimer StartCpuTimer(int64_t periodNanos, CpuClock clock) {
  // Below a microsecond setitimer would read the period as zero: stopped.
  if (g_running || periodNanos < 1000 || clock == CpuClock::kNone) return {};
  CpuTimer t;
  if (clock == CpuClock::kPerfTaskClock) {
    const int fd = StartTaskClock(periodNanos, &t.userOnly);
    if (fd >= 0) {
      t.clock = CpuClock::kPerfTaskClock;
      t.periodNanos = periodNanos;
      g_owner = getpid();
      g_running = true;
      g_last = t;
      return t;
    }
    t.perfError = -fd;
    t.userOnly = false;
    // The interval timer keeps no shorter period everywhere: a profile that said 1 ms per sample
    // where the tick let one sample in four through would show a quarter of the time.
    periodNanos = std::max(periodNanos, kIntervalTimerMinPeriodNanos);
  }
  if (SetIntervalTimer(periodNanos)) {
    t.clock = CpuClock::kIntervalTimer;
    t.periodNanos = periodNanos;
    g_running = true;
  }
  g_last = t;
  return t;
}

CpuTimer LastCpuTimer() { return g_last; }

void StopCpuTimer() {
  if (!g_running) return;
  g_running = false;
  if (g_last.clock == CpuClock::kIntervalTimer) {
    SetIntervalTimer(0);
    return;
  }
  const int fd = g_perfFd.load();
  StopReads();
  // A forked child shares the parent's event through the descriptor: the parent's to stop.
  if (getpid() == g_owner) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  close(fd);
}

uint64_t PeriodsForSignal() {
  g_readers.fetch_add(1);
  uint64_t periods = 1;
  const int fd = g_perfFd.load();
  uint64_t nanos = 0;
  if (fd >= 0 && read(fd, &nanos, sizeof nanos) == sizeof nanos) {
    const uint64_t total = nanos / g_periodNanos.load(std::memory_order_relaxed);
    const uint64_t taken = g_periodsTaken.exchange(total);
    periods = total > taken ? total - taken : 0;
  }
  g_readers.fetch_sub(1);
  return periods;
}

}  // namespace profile
