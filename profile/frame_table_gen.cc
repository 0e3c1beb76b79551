// Build step: frame_table_gen EXECUTABLE OUTPUT writes the frame table of a linked executable,
// which the build then adds to it as a section (see frame_table.h).
#include <cstdio>
#include <fstream>
#include <string>

#include "profile/frame_table.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: frame_table_gen EXECUTABLE OUTPUT\n");
    return 2;
  }
  profile::FileFrames frames;
  std::string error;
  if (!profile::SymbolizeFile(argv[1], &frames, &error)) {
    std::fprintf(stderr, "frame_table_gen: %s\n", error.c_str());
    return 1;
  }
  const std::string bytes = profile::EncodeFrameTable(frames);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "frame_table_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
