// The executable's frame table, mapped when a profile starts: while the file is surely the one
// running and descriptors are free. Its frame-record ranges go to the fast stack walk (unwind/).
#pragma once

namespace profile {

// Maps the frame table and hands its frame-record ranges to the fast stack walks; before any
// sampling starts.
void PrepareFrameTable();

}  // namespace profile
