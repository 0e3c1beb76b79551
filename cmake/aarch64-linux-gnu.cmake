# Cross build for aarch64 Linux on another machine, with Debian's cross compiler and the arm64
# libraries installed through multiarch (scripts/setup --arm64). Programs built here run under
# qemu-aarch64-static: the build's own step (the frame table) and ctest go through it. On an
# aarch64 machine none of this is needed: the plain presets build natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# -L /: the one arm64 C library, the multiarch one the programs link (the cross toolchain's own
# loader beside it makes pthread_create hang).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
