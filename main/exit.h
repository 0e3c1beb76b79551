// How this program ends itself: the logger's fatal line (status 1), and the report of a FatalError
// or of running out of memory that unwound to the entry point (status 2). Both flush standard I/O first and then leave
// with _exit, so that the last thing written is theirs: no atexit handler or static destructor runs after it.
#pragma once

#include <string>

#include "support/fatal.h"

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error, as the logger does. The
// line is one line whatever `text` holds: control bytes are written as \n, \t, \r or \xHH.
void LogLine(const std::string& text);

// The same line, then exit with status 1.
[[noreturn]] void LogFatal(const std::string& text);

// Writes `line` (control bytes as LogLine writes them) and a newline to standard error and exits
// with status 2: an option error found after parsing, before any work.
[[noreturn]] void ExitWithOptionError(const std::string& line);

// Fatal handler for the core: throws a FatalError carrying the stack where it failed.
[[noreturn]] void ThrowWithStack(const char* message);

// Writes "fatal error: <message>" and the symbolized stack of `e` to standard error and exits with
// status 2.
[[noreturn]] void ReportFatalAndExit(const FatalError& e);

// Writes the logger's line "out of memory" and exits with status 2, allocating nothing.
[[noreturn]] void ReportOutOfMemoryAndExit();
