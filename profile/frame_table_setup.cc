#include "profile/frame_table_setup.h"

#include <cstdint>

#include "profile/symbolize/frame_table.h"
#include "profile/unwind/unwind.h"

namespace profile {

// Read from the executable's file by its path: now, not when the profile is written, when the file
// may be gone or replaced.
void PrepareFrameTable() {
  uint64_t bias = 0;
  if (const FrameTable* table = ExecutableFrameTable(&bias)) {
    SetFrameRecordRanges(table->frameRecords(), table->frameRecordCount(), bias + table->frameRecordBase());
  }
}

}  // namespace profile
