#include "support/fatal.h"

namespace {
FatalHandler handler = nullptr;
}

void SetFatalHandler(FatalHandler h) { handler = h; }

void Fatal(const char* message) {
  if (handler != nullptr) handler(message);
  throw FatalError(message);
}
