#include "profile/sample/cpu_sampler.h"

#include <signal.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace profile {
namespace {

using Handler = void (*)(int, siginfo_t*, void*);

// Calls `handler` as qemu-user 7.2 enters a signal handler: %rsp 16-byte aligned at the entry,
// where the ABI has it 8 past (as a call leaves it).
[[gnu::noinline]] void EnterOffTheAbisAlignment(Handler handler, siginfo_t* info, void* context) {
  int sig = SIGPROF;
  asm volatile(
      "mov %%rsp, %%r12\n\t"
      "sub $128, %%rsp\n\t"  // past this function's red zone
      "and $-16, %%rsp\n\t"
      "sub $8, %%rsp\n\t"  // the pushed return address then leaves %rsp 16-byte aligned
      "call *%%rax\n\t"
      "mov %%r12, %%rsp\n\t"
      : "+a"(handler), "+D"(sig), "+S"(info), "+d"(context)
      :
      : "rcx", "r8", "r9", "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
}

void Marker() {}

// libgcc's unwinder, which the handler falls back to here (no frame table is set), faulted on an
// aligned store in such a handler: the run died of SIGSEGV at its first sample under the emulator.
TEST(CpuSamplerTest, SamplesWhenEnteredOffTheAbisStackAlignment) {
  ASSERT_TRUE(StartCpuSampling(10'000'000));
  struct sigaction installed{};
  ASSERT_EQ(sigaction(SIGPROF, nullptr, &installed), 0);
  // The interval timer's signal, interrupting a PC no real sample has.
  const auto pc = reinterpret_cast<uintptr_t>(&Marker) + 1;
  siginfo_t info{};
  info.si_signo = SIGPROF;
  info.si_code = SI_KERNEL;
  ucontext_t context{};
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
  EnterOffTheAbisAlignment(installed.sa_sigaction, &info, &context);
  StackCounts counts;
  StopCpuSampling(&counts);
  int64_t sampled = 0;
  for (const auto& [stack, n] : counts) {
    if (!stack.empty() && stack[0] == pc) sampled += n;
  }
  EXPECT_EQ(sampled, 1);
}

}  // namespace
}  // namespace profile
