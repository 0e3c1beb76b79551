#include "profile/sample/cpu_sampler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "testing/cpu_clocks.h"

volatile double g_cpuSamplerTestSink;

// One function per K, so that each burns under stacks of its own.
template <int K>
__attribute__((noinline)) void CpuSamplerTestBurn(int64_t cpuNanos) {
  const int64_t start = profile::ClockNanos(CLOCK_THREAD_CPUTIME_ID);
  double x = K;
  while (profile::ClockNanos(CLOCK_THREAD_CPUTIME_ID) - start < cpuNanos) {
    for (int i = 0; i < 10'000; ++i) x = x * 1.0000001 + 1e-9;
  }
  g_cpuSamplerTestSink = x;
}

namespace profile {
namespace {

template <size_t... K>
constexpr auto Burns(std::index_sequence<K...>) {
  return std::array<void (*)(int64_t), sizeof...(K)>{CpuSamplerTestBurn<K>...};
}

// A collector with room for fewer stacks than the program runs under counts the samples it has no
// room for as dropped: kept and dropped add up to the CPU time, and nothing is dropped where the
// room suffices (a collector of the usual size, made anew for the second start).
TEST(CpuSamplerTest, SamplesWithoutRoomInTheCollectorAreCountedAsDropped) {
  constexpr auto kBurns = Burns(std::make_index_sequence<8>());
  for (const size_t slots : {size_t{2}, kCpuSamplerSlots}) {
    SCOPED_TRACE(std::to_string(slots) + " slots");
    ASSERT_TRUE(StartCpuSampling(10'000'000, slots));  // the interval timer
    const int64_t start = ClockNanos(ProcessProfClock());
    for (int round = 0; round < 25; ++round) {
      for (auto* burn : kBurns) burn(4'000'000);
    }
    const double periods = static_cast<double>(ClockNanos(ProcessProfClock()) - start) / 10'000'000;
    CpuSamples samples;
    StopCpuSampling(&samples);
    double kept = 0;
    for (const auto& [stack, n] : samples.stacks) kept += static_cast<double>(n);
    const auto dropped = static_cast<double>(samples.dropped);
    EXPECT_NEAR(kept + dropped, periods, 0.1 * periods) << kept << " kept, " << dropped << " dropped";
    EXPECT_LE(samples.stacks.size(), slots);
    if (slots < kBurns.size()) {
      EXPECT_GT(dropped, kept);  // six of the eight functions' time at least
    } else {
      EXPECT_EQ(samples.dropped, 0u);
    }
  }
}

void OwnProfHandler(int, siginfo_t*, void*) {}

struct sigaction Action(void (*handler)(int)) {
  struct sigaction a{};
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  return a;
}

// After sampling, SIGPROF does what it did before, except that the default action (the end of the
// process) comes back as "ignore": a SIGPROF from outside, or one still pending, ends nothing.
TEST(CpuSamplerTest, StopPutsBackThePreviousActionAndIgnoresInPlaceOfTheDefault) {
  struct sigaction own{};
  own.sa_sigaction = OwnProfHandler;
  own.sa_flags = SA_SIGINFO;
  sigemptyset(&own.sa_mask);
  const struct {
    const char* name;
    struct sigaction before;
    bool ignoredAfter;
  } kCases[] = {
      {"default", Action(SIG_DFL), true},
      {"ignore", Action(SIG_IGN), true},
      {"the program's own handler", own, false},
  };
  struct sigaction saved{};
  ASSERT_EQ(sigaction(SIGPROF, nullptr, &saved), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sigaction(SIGPROF, &c.before, nullptr), 0);
    ASSERT_TRUE(StartCpuSampling(10'000'000));
    StopCpuSampling(nullptr);
    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGPROF, nullptr, &after), 0);
    if (c.ignoredAfter) {
      EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
      EXPECT_EQ(after.sa_handler, SIG_IGN);
      raise(SIGPROF);  // under the default action this would end the test program
    } else {
      EXPECT_NE(after.sa_flags & SA_SIGINFO, 0);
      EXPECT_EQ(after.sa_sigaction, OwnProfHandler);
    }
  }
  sigaction(SIGPROF, &saved, nullptr);
}

}  // namespace
}  // namespace profile
