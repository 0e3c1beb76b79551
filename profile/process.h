// Process-ending reports: the logger's fatal line and the report of a FatalError.
#pragma once

#include <string>

#include "support/fatal.h"

namespace profile {

// Work that must be finished before the process ends through LogFatal (completing a running CPU
// profile). At most one hook; nullptr clears it.
void SetBeforeExitHook(void (*hook)());

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error, as the logger does.
void LogLine(const std::string& text);

// Runs the before-exit hook, writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error
// and exits with status 1.
[[noreturn]] void LogFatal(const std::string& text);

// Fatal handler for the core: throws a FatalError carrying the stack where it failed.
[[noreturn]] void ThrowWithStack(const char* message);

// Writes "fatal error: <message>" and the symbolized stack of `e` to standard error and exits with
// status 2.
[[noreturn]] void ReportFatalAndExit(const FatalError& e);

}  // namespace profile
