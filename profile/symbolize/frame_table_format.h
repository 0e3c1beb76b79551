// The frame table's format, for both its sides: the build step writes it (frame_table_writer.h)
// into a section of the linked executable, and the symbolizer reads it (frame_table.h).
//
// The section, all little-endian and unaligned:
//   magic, u32 header[kFrameTableHeaderWords]: build ID length, starts, chain items, frames,
//     strings, string bytes;
//   build ID (hex), u64 starts[starts], u32 chainStart[starts + 1], u32 chainItems[chain items],
//   u32 frames[kFrameWords * frames] (FrameWord order; strings by index),
//   u32 stringStart[strings + 1], string bytes,
//   u32 libraries, then per library: u32 build ID length, u32 symbols n, build ID,
//     u64 lows[n], u64 highs[n], u32 names[kLibraryNameWords * n] (name, system name),
//   u64 frame-record base, u32 ranges n, u32 ranges[2 * n] (start, end; offsets from the base).
// The frames from starts[i] up to starts[i + 1] are chainItems[chainStart[i] .. chainStart[i + 1]),
// innermost first. Libraries come after the strings: a reader that knows none stops before them.
#pragma once

#include <cstddef>

namespace profile {

inline constexpr const char* kFrameTableSection = ".loopbench.frames";  // also in loopbench_add_frame_table
inline constexpr char kFrameTableMagic[8] = {'L', 'B', 'F', 'R', 'A', 'M', 'E', '2'};
inline constexpr size_t kFrameTableHeaderWords = 6;

// A frame's u32 words, in order; kFrameWords is how many.
enum FrameWord : size_t { kFrameName, kFrameSystemName, kFrameFile, kFrameLine, kFrameStartLine, kFrameWords };

// A library symbol's u32 words: its name's and its system name's string indexes.
inline constexpr size_t kLibraryNameWords = 2;

}  // namespace profile
