#include "testing/symbol_fixture.h"

namespace symtest {
namespace {

__attribute__((noinline)) uintptr_t ReturnAddress() { return reinterpret_cast<uintptr_t>(__builtin_return_address(0)); }

}  // namespace

const char kFile[] = __FILE__;

// Static: GCC gives its inlined copies no linkage name, so the name comes from the DIE scopes.
const int kCalleeLine = __LINE__ + 2;
__attribute__((always_inline)) static inline uintptr_t InlinedCallee() {
  uintptr_t leaf = ReturnAddress() - 1;
  asm volatile("" ::: "memory");  // keeps the call a call, not a jump
  return leaf;
}

const int kCallerLine = __LINE__ + 2;
__attribute__((noinline)) Stack RealCaller() {
  uintptr_t leaf = InlinedCallee();
  uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  asm volatile("" ::: "memory");
  return {leaf, caller};
}

const int kOuterLine = __LINE__ + 2;
__attribute__((noinline)) Stack Outer() {
  Stack s = RealCaller();
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) uintptr_t LambdaInBlock(int rounds) {
  uintptr_t leaf = 0;
  for (int i = 0; i < rounds; ++i) {
    auto take = [&leaf]() __attribute__((always_inline)) {
      leaf = ReturnAddress() - 1;
      asm volatile("" ::: "memory");
    };
    take();
  }
  return leaf;
}

}  // namespace symtest
