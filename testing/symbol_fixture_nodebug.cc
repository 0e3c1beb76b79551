// Compiled without debug information: only the symbol table names this function.
#include "testing/symbol_fixture.h"

namespace symtest {

__attribute__((noinline)) int WithoutDebugInfo(int x) {
  asm volatile("" : "+r"(x));
  return x * 3 + 1;
}

}  // namespace symtest
