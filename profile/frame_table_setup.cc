#include "profile/frame_table_setup.h"

#include <cstdint>

#include "profile/symbolize/frame_table.h"
#include "profile/unwind/unwind.h"

namespace profile {

// Mapped now, not when the profile is written: through /proc/self/exe it is the running file even
// once removed, but where /proc is not mounted it is read by its path, which may by then lead to
// another file or none.
void PrepareFrameTable() {
  uint64_t bias = 0;
  if (const FrameTable* table = ExecutableFrameTable(&bias)) {
    SetFrameRecordRanges(table->frameRecords(), table->frameRecordCount(), bias + table->frameRecordBase());
  }
}

}  // namespace profile
