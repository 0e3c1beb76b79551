// The unrecoverable-failure path of the core. Fatal() never returns: it hands the message to the
// installed handler, or, when none is installed, throws FatalError. Throwing lets the callers'
// clean-up (stopping a running profile) run on the way out; the entry point reports the error and
// ends the process with status 2.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

struct FatalError : std::exception {
  const char* message;
  std::vector<uintptr_t> stack;  // return addresses where it failed, innermost first; may be empty
  explicit FatalError(const char* m, std::vector<uintptr_t> s = {}) : message(m), stack(std::move(s)) {}
  const char* what() const noexcept override { return message; }
};

// A handler must not return; it may throw (normally a FatalError carrying the failing stack).
using FatalHandler = void (*)(const char* message);
void SetFatalHandler(FatalHandler handler);

// Kept out of line so that it stands as its own frame in the reported stack.
[[noreturn]] __attribute__((noinline, cold)) void Fatal(const char* message);
