// x86-64 only: the handler entered with the stack as qemu-user leaves it there.
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "profile/sample/cpu_sampler.h"
#include "profile/sample/cpu_timer.h"
#include "testing/cpu_clocks.h"

volatile int64_t g_alignedEntrySink;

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
  // A signal stands for the periods since the last: let two pass with the timer's own signals held
  // back, so that this call takes them.
  sigset_t prof, old;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &prof, &old), 0);
  const int64_t start = ClockNanos(ProcessProfClock());
  while (ClockNanos(ProcessProfClock()) - start < 20'000'000) g_alignedEntrySink = g_alignedEntrySink + 1;
  EnterOffTheAbisAlignment(installed.sa_sigaction, &info, &context);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  CpuSamples samples;
  StopCpuSampling(&samples);
  int64_t sampled = 0;
  for (const auto& [stack, n] : samples.stacks) {
    if (!stack.stack.empty() && stack.stack[0] == pc) sampled += n;
  }
  EXPECT_GE(sampled, 1);
}

}  // namespace
}  // namespace profile
