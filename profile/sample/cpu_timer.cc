#include "profile/sample/cpu_timer.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "profile/sample/in_flight.h"
#include "support/clock.h"

namespace profile {
namespace {

// What PeriodsForSignal counts a signal by.
enum Source : int {
  kOnePerSignal,  // the interval timer where the process's clock cannot be read
  kProcessCpu,    // the interval timer: the process's CPU clock, as the timer counts it
  kPerfClock,     // the thread's CPU clock, at the perf clock's signals
  kThreadCpu,     // the wall timer: the thread's CPU clock
  kNothing,       // a perf clock or wall timer stopped
};

// Read by the handler: constant-initialised and never destroyed.
std::atomic<int> g_source{kOnePerSignal};
// Handlers between reading g_source and their reading of the count: any handler that calls
// PeriodsForSignal, not only the sampler's, so a count of its own.
constinit InFlight g_readers;
std::atomic<int> g_perfFd{-1};
std::atomic<clockid_t> g_clock{0};     // the CPU clock periods are counted by
std::atomic<uint64_t> g_baseNanos{0};  // the count at the start
std::atomic<uint64_t> g_periodNanos{1};
std::atomic<uint64_t> g_periodsTaken{0};
std::atomic<bool> g_userOnly{false};  // the perf clock signals from user code only
// The privileged perf clock's ring buffer, where each overflow leaves a record whose header says
// whether it came in the kernel or in user code; read (and its tail moved) by the handler only.
std::atomic<perf_event_mmap_page*> g_ring{nullptr};
size_t g_ringBytes = 0;
size_t g_ringDataOffset = 0;  // where the records start, and their room (a power of two)
uint64_t g_ringDataBytes = 0;
constexpr size_t kRingDataPages = 2;  // 512 records of 16 bytes: far more than come between two signals

// The sampler serialises start and stop.
bool g_running = false;
CpuTimer g_last;
pid_t g_owner = 0;  // the process that opened the perf clock or created the wall timer
timer_t g_wallTimer{};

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
  // A record is its header (the mode) and the overflow's time on CLOCK_MONOTONIC, which the
  // handler reads too: the time from overflow to handler is most of what a sample costs.
  attr.sample_type = PERF_SAMPLE_TIME;
  attr.use_clockid = 1;
  attr.clockid = CLOCK_MONOTONIC;
  attr.exclude_kernel = userOnly ? 1 : 0;
  attr.exclude_hv = 1;
  // pid 0, cpu -1: the calling thread wherever it runs.
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Seq-cst pairs with PeriodsForSignal: a handler either sees kNothing or is waited for here, so
// that none counts against the next start.
void StopReads() {
  g_source.store(kNothing);
  g_readers.WaitForNone();
}

// Periods are counted from `baseNanos` of the clock `source` reads; published last.
void StartCounting(Source source, int64_t periodNanos, uint64_t baseNanos) {
  g_periodNanos.store(static_cast<uint64_t>(periodNanos));
  g_baseNanos.store(baseNanos);
  g_periodsTaken.store(0);
  g_source.store(source);
}

bool ReadCpuClock(clockid_t clock, uint64_t* nanos) {
  const int64_t read = ClockNanos(clock);
  if (read < 0) return false;
  *nanos = static_cast<uint64_t>(read);
  return true;
}

// Arms the interval timer and counts its signals by the process's clock from its start. The timer
// expires each period of that clock but signals the process once at a time: an expiry while its
// last SIGPROF is pending is lost (8 busy threads lost a third to two thirds of them). The count
// starts where the timer did, the first expiry less a period, so that each signal of a single
// thread stands for exactly one period. False where the timer cannot be set.
bool StartIntervalTimer(int64_t periodNanos) {
  if (!SetIntervalTimer(periodNanos)) return false;
  const clockid_t clock = ProcessProfClock();
  // The clock moves at the scheduler's tick only: equal readings before and after the timer's
  // remaining time are the moment it was read at. Otherwise, a tick later, again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t before = 0, after = 0;
    itimerval left{};
    if (!ReadCpuClock(clock, &before) || getitimer(ITIMER_PROF, &left) != 0 || !ReadCpuClock(clock, &after)) break;
    if (before != after) continue;
    const uint64_t firstExpiry = before + static_cast<uint64_t>(left.it_value.tv_sec) * 1'000'000'000 +
                                 static_cast<uint64_t>(left.it_value.tv_usec) * 1000;
    const auto period = static_cast<uint64_t>(periodNanos);
    g_clock.store(clock);
    // The remaining time comes in whole microseconds: the start may read a little under a period
    // before the first expiry, at a process's first tick under zero.
    StartCounting(kProcessCpu, periodNanos, firstExpiry > period ? firstExpiry - period : 0);
    return true;
  }
  g_source.store(kOnePerSignal);
  return true;
}

// Reads the calling thread's CPU clock, the one PeriodsForSignal counts by; an errno where it can't.
// The thread's own clock, not CLOCK_THREAD_CPUTIME_ID: right also in a handler on another thread.
int ThisThreadsCpuClock(clockid_t* clock, uint64_t* nanos) {
  if (const int error = pthread_getcpuclockid(pthread_self(), clock); error != 0) return error;
  return ReadCpuClock(*clock, nanos) ? 0 : errno;
}

// Maps the ring buffer the overflows' records go to; false where it cannot be had.
bool MapRing(int fd) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (1 + kRingDataPages) * page;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return false;
  auto* ring = static_cast<perf_event_mmap_page*>(m);
  g_ringBytes = bytes;
  // Kernels before 4.1 leave the two fields zero: the records fill the pages after the first.
  g_ringDataOffset = ring->data_offset != 0 ? ring->data_offset : page;
  g_ringDataBytes = ring->data_size != 0 ? ring->data_size : kRingDataPages * page;
  g_ring.store(ring);
  return true;
}

void UnmapRing() {
  if (perf_event_mmap_page* ring = g_ring.exchange(nullptr)) munmap(ring, g_ringBytes);
}

// For the handler: the overflow records since the last call, those in the kernel and all of them,
// and the last one's time (0: none).
void ReadRing(perf_event_mmap_page* ring, uint64_t* kernel, uint64_t* all, uint64_t* lastNanos) {
  const uint64_t head = __atomic_load_n(&ring->data_head, __ATOMIC_ACQUIRE);
  uint64_t tail = ring->data_tail;
  const uint64_t size = g_ringDataBytes;
  const char* data = reinterpret_cast<const char*>(ring) + g_ringDataOffset;
  *kernel = *all = *lastNanos = 0;
  // Headers are 8-byte aligned and the size a power of two: a header never wraps.
  while (tail < head) {
    perf_event_header h{};
    std::memcpy(&h, data + tail % size, sizeof h);
    if (h.size == 0) break;
    if (h.type == PERF_RECORD_SAMPLE) {
      ++*all;
      if (h.size >= sizeof h + sizeof(uint64_t))
        std::memcpy(lastNanos, data + (tail + sizeof h) % size, sizeof(uint64_t));
      if ((h.misc & PERF_RECORD_MISC_CPUMODE_MASK) == PERF_RECORD_MISC_KERNEL) ++*kernel;
    }
    tail += h.size;
  }
  __atomic_store_n(&ring->data_tail, head, __ATOMIC_RELEASE);
}

// Each overflow sends SIGPROF, with the descriptor in si_fd, to this thread alone.
bool SignalThisThread(int fd) {
  const f_owner_ex owner{F_OWNER_TID, gettid()};
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETOWN_EX, &owner) == 0 && fcntl(fd, F_SETSIG, SIGPROF) == 0 &&
         fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// Starts the perf clock (its descriptor in g_perfFd). Returns 0 or the errno of the call that failed.
int StartTaskClock(int64_t periodNanos, bool* userOnly) {
  // Counting the kernel's time as well keeps page faults and system calls in the profile, as the
  // interval timer does; only privileged processes may (perf_event_paranoid 2).
  *userOnly = false;
  int fd = OpenTaskClock(periodNanos, false);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    *userOnly = true;
    fd = OpenTaskClock(periodNanos, true);
  }
  if (fd < 0) return errno;
  g_userOnly.store(*userOnly);
  // Without the ring the clock still samples; only the kernel's share (where privileged) and the
  // signals' delivery go untold.
  MapRing(fd);
  // The signals' periods come from the thread's CPU clock, not the perf count: in a virtual machine
  // the task clock also counts the time the host gave the CPU to others (15 % more under load).
  clockid_t cpuClock{};
  uint64_t base = 0;
  int error = ThisThreadsCpuClock(&cpuClock, &base);
  if (error == 0 && !SignalThisThread(fd)) error = errno;
  if (error != 0) {
    UnmapRing();
    close(fd);
    return error;
  }
  g_perfFd.store(fd);
  g_clock.store(cpuClock);
  StartCounting(kPerfClock, periodNanos, base);
  // Enabled, it signals every overflow and runs on: nothing to re-arm, and no CPU time goes
  // uncounted between an overflow and the handler (PERF_EVENT_IOC_REFRESH 1, re-armed in the
  // handler, lost 3 % of it at 5,000 Hz).
  if (ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
    const int error = errno;
    StopReads();
    UnmapRing();
    close(fd);
    return error;
  }
  return 0;
}

// Starts the wall timer on the calling thread; false, with t's wallError or wallResolutionNanos
// saying why, where none can be had.
bool StartWallTimer(int64_t periodNanos, CpuTimer* t) {
  // Without high-resolution timers the clock moves by ticks and would not keep the rate.
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
    t->wallError = errno;
    return false;
  }
  const int64_t resolutionNanos = TimespecNanos(resolution);
  if (resolutionNanos * 10 > periodNanos) {
    t->wallResolutionNanos = resolutionNanos;
    return false;
  }
  clockid_t cpuClock{};
  uint64_t base = 0;
  if (const int error = ThisThreadsCpuClock(&cpuClock, &base); error != 0) {
    t->wallError = error;
    return false;
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGPROF;
  event._sigev_un._tid = gettid();  // sigev_notify_thread_id, which glibc does not define
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    t->wallError = errno;
    return false;
  }
  g_clock.store(cpuClock);
  StartCounting(kThreadCpu, periodNanos, base);
  itimerspec every{};
  every.it_interval.tv_sec = periodNanos / 1'000'000'000;
  every.it_interval.tv_nsec = periodNanos % 1'000'000'000;
  every.it_value = every.it_interval;
  if (timer_settime(timer, 0, &every, nullptr) != 0) {
    t->wallError = errno;
    StopReads();
    timer_delete(timer);
    return false;
  }
  g_wallTimer = timer;
  return true;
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
    t.perfError = StartTaskClock(periodNanos, &t.userOnly);
    if (t.perfError != 0) {
      t.userOnly = false;
      // The wall timer keeps the rate; at 100 Hz and below the interval timer does, for less.
      clock = periodNanos < kIntervalTimerMinPeriodNanos ? CpuClock::kWallTimer : CpuClock::kIntervalTimer;
    }
  }
  if (clock == CpuClock::kWallTimer && !StartWallTimer(periodNanos, &t)) {
    clock = CpuClock::kIntervalTimer;
    // The interval timer keeps no shorter period everywhere: a profile that said 1 ms per sample
    // where the tick let one sample in four through would show a quarter of the time.
    periodNanos = std::max(periodNanos, kIntervalTimerMinPeriodNanos);
  }
  if (clock == CpuClock::kIntervalTimer && !StartIntervalTimer(periodNanos)) clock = CpuClock::kNone;
  if (clock != CpuClock::kNone) {
    t.toldModes = clock == CpuClock::kPerfTaskClock && (t.userOnly || g_ring.load() != nullptr);
    t.toldOverflows = clock == CpuClock::kPerfTaskClock && g_ring.load() != nullptr;
    t.clock = clock;
    t.periodNanos = periodNanos;
    g_owner = getpid();
    g_running = true;
  }
  g_last = t;
  return t;
}

CpuTimer LastCpuTimer() { return g_last; }

void StopCpuTimer() {
  if (!g_running) return;
  g_running = false;
  // A forked child has neither the parent's interval timer nor its wall timer, and shares its
  // perf event through the descriptor: the parent's to stop.
  const bool owner = getpid() == g_owner;
  switch (g_last.clock) {
    case CpuClock::kIntervalTimer:
      SetIntervalTimer(0);
      StopReads();
      return;
    case CpuClock::kWallTimer:
      // Deleted first: no expiry follows, and a signal still pending counts for nothing.
      if (owner) timer_delete(g_wallTimer);
      StopReads();
      return;
    case CpuClock::kPerfTaskClock: {
      const int fd = g_perfFd.load();
      StopReads();
      g_perfFd.store(-1);
      if (owner) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
      UnmapRing();
      close(fd);
      return;
    }
    case CpuClock::kNone:
      return;
  }
}

bool IsClockSignal(int siCode) { return siCode > 0 || (siCode == SI_TIMER && g_source.load() == kThreadCpu); }

uint64_t PeriodsForSignal(PeriodModes* modes) {
  g_readers.Enter();
  const int source = g_source.load();
  uint64_t periods = source == kOnePerSignal ? 1 : 0;
  uint64_t nanos = 0;
  if (source != kOnePerSignal && source != kNothing && ReadCpuClock(g_clock.load(), &nanos)) {
    const uint64_t base = g_baseNanos.load();
    const uint64_t total = nanos > base ? (nanos - base) / g_periodNanos.load(std::memory_order_relaxed) : 0;
    // The interval timer's signals come to any thread, handlers at once: the highest count wins.
    uint64_t taken = g_periodsTaken.load();
    while (total > taken && !g_periodsTaken.compare_exchange_weak(taken, total)) {
    }
    periods = total > taken ? total - taken : 0;
  }
  if (modes != nullptr) *modes = {};
  if (modes != nullptr && source == kPerfClock) {
    uint64_t kernel = 0, all = 0;
    if (perf_event_mmap_page* ring = g_ring.load()) ReadRing(ring, &kernel, &all, &modes->overflowNanos);
    if (g_userOnly.load()) {
      // The signal came from an overflow in user code; the kernel's overflows sent none.
      modes->known = true;
      modes->kernel = periods > 0 ? periods - 1 : 0;
    } else if (all != 0) {
      // The records count the perf clock's periods and the signal the thread's: the records' share.
      modes->known = true;
      modes->kernel = (periods * kernel + all / 2) / all;
    }
  }
  g_readers.Leave();
  return periods;
}

}  // namespace profile
