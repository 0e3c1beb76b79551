// Compiled with -fomit-frame-pointer (CMakeLists.txt): a per-function attribute for it is GCC's alone.
#include "profile/unwind/without_frame_pointer.h"

namespace profile {

[[gnu::noinline]] void CallWithoutFramePointer(void (*fn)(void*), void* arg) {
  fn(arg);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump, which would drop this frame
}

}  // namespace profile
