// Signal handlers in flight: the count a handler holds while it reads state that a stop is about
// to change, and the stop's wait until no handler holds it. Signal-safe.
#pragma once

#include <sched.h>

#include <atomic>

namespace profile {

class InFlight {
 public:
  // Seq-cst, paired with the stopper's store of "stopped" before it waits: either the wait sees
  // this handler counted, or the handler, after Enter, sees the store.
  void Enter() noexcept { count_.fetch_add(1); }
  void Leave() noexcept { count_.fetch_sub(1); }
  void WaitForNone() const noexcept {
    while (count_.load() != 0) sched_yield();
  }

 private:
  std::atomic<int> count_{0};
};

}  // namespace profile
