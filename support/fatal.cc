/*
 * Keeps one process-wide handler; if it is null or returns, Fatal throws.
 */
#include "support/fatal.h"

namespace {
FatalHandler g_handler = nullptr;
}

void SetFatalHandler(FatalHandler h) { g_handler = h; }

void Fatal(const char* message) {
  if (g_handler != nullptr) g_handler(message);
  throw FatalError(message);
}
