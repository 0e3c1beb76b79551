// Build step: frame_table_gen EXECUTABLE OUTPUT writes the frame table of a linked executable,
// which the build then adds to it as a section (format: profile/symbolize/frame_table_format.h).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "profile/frametable/frame_table_build.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: frame_table_gen EXECUTABLE OUTPUT\n");
    return 2;
  }
  profile::FileFrames frames;
  if (const std::string error = profile::SymbolizeFile(argv[1], &frames); !error.empty()) {
    std::fprintf(stderr, "frame_table_gen: %s\n", error.c_str());
    return 1;
  }
  // The C library this system loads, whose start code every stack passes through; a table whose
  // library is not the one a run loads is not used for it (build IDs differ).
  std::vector<profile::LibrarySymbolIndex> libraries;
  Dl_info libc{};
  profile::LibrarySymbolIndex index;
  if (dladdr(reinterpret_cast<void*>(&::write), &libc) != 0 && libc.dli_fname != nullptr &&
      profile::IndexLibrarySymbols(libc.dli_fname, &index)) {
    libraries.push_back(std::move(index));
  }
  const std::string bytes = profile::EncodeFrameTable(frames, libraries);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "frame_table_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
