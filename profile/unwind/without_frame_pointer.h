// For the unwinder's tests: a frame of the executable's own code that keeps no frame record.
#pragma once

namespace profile {

// Calls `fn(arg)` from a frame built with -fomit-frame-pointer, whatever the compiler: a frame
// walk that trusted %rbp there would step straight past it to its caller.
void CallWithoutFramePointer(void (*fn)(void*), void* arg);

}  // namespace profile
