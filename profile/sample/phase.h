// The phase label's value: one word the program stores (profile::SetPhase) and the SIGPROF handler
// and the heap sampler read when they take a sample. Knows nothing of stacks or pprof.
//
// Signal safety: every function here is async-signal-safe (one lock-free atomic).
#pragma once

#include <atomic>
#include <cstdint>

namespace profile {

// The label's key in both profiles.
inline constexpr char kPhaseLabelKey[] = "phase";

namespace phase_detail {
// Constant-initialised and never destroyed: a sample before main or during exit finds it valid.
inline constinit std::atomic<const char*> g_phase{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "a signal handler reads the phase");
}  // namespace phase_detail

// The phase set last, by any thread; nullptr when none is set.
inline const char* CurrentPhase() { return phase_detail::g_phase.load(std::memory_order_relaxed); }

}  // namespace profile
