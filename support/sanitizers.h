// Which sanitizer the code is built with, 1 or 0: GCC says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang 14 only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define LOOPBENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOOPBENCH_ASAN 1
#endif
#endif
#ifndef LOOPBENCH_ASAN
#define LOOPBENCH_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define LOOPBENCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOOPBENCH_TSAN 1
#endif
#endif
#ifndef LOOPBENCH_TSAN
#define LOOPBENCH_TSAN 0
#endif
