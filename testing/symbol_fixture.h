// Test code with a known shape: Outer calls RealCaller, into which InlinedCallee is inlined.
#pragma once

#include <cstdint>

namespace symtest {

struct Stack {
  uintptr_t leaf;    // the call inside InlinedCallee, as inlined into RealCaller
  uintptr_t caller;  // the call of RealCaller inside Outer
};

Stack Outer();

int WithoutDebugInfo(int x);  // in a file compiled without -g

// An address inside a lambda, inlined, that is declared in a loop's body (a block of its own).
uintptr_t LambdaInBlock(int rounds);

extern const int kCalleeLine;  // leaf's line, in InlinedCallee
extern const int kCallerLine;  // where RealCaller calls InlinedCallee
extern const int kOuterLine;   // where Outer calls RealCaller
extern const char kFile[];     // this file's path as the compiler was given it

}  // namespace symtest
