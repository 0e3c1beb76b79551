// A small program profiled through the public header alone: it builds tables of random rows and
// hashes them block by block, with its CPU profile and a heap profile written to the files named
// on its command line.
//
//   table_profile CPU_PROFILE HEAP_PROFILE
//   go tool pprof -top table_profile CPU_PROFILE
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "profile/profile.h"

namespace {

using Rows = std::vector<std::vector<uint64_t>>;

constexpr size_t kRows = 4096;
constexpr size_t kWordsPerRow = 1024;  // 8 KiB a row, 32 MiB a table
constexpr size_t kWordsPerBlock = 8;   // one digest per 64 bytes
constexpr int kTables = 6;             // 192 MiB of rows built, the last table kept
constexpr int kPassesPerTable = 10;    // 240 MiB of digests, the last pass kept

// noinline keeps each step a frame of its own in both profiles.
__attribute__((noinline)) Rows BuildTable(uint64_t seed) {
  Rows rows;
  rows.reserve(kRows);
  uint64_t x = seed | 1;
  for (size_t r = 0; r < kRows; ++r) {
    std::vector<uint64_t>& row = rows.emplace_back(kWordsPerRow);
    for (uint64_t& word : row) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
  }
  return rows;
}

__attribute__((noinline)) Rows HashRows(const Rows& rows, uint64_t salt) {
  Rows digests;
  digests.reserve(rows.size());
  for (const std::vector<uint64_t>& row : rows) {
    std::vector<uint64_t>& digest = digests.emplace_back(row.size() / kWordsPerBlock);
    for (size_t b = 0; b < digest.size(); ++b) {
      uint64_t h = salt;
      for (size_t i = 0; i < kWordsPerBlock; ++i) {
        h = (h ^ row[b * kWordsPerBlock + i]) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
      }
      digest[b] = h;
    }
  }
  return digests;
}

bool Report(const std::string& failure) {
  if (failure.empty()) return true;
  std::fprintf(stderr, "%s\n", failure.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CPU_PROFILE HEAP_PROFILE\n", argv[0]);
    return 2;
  }
  // Both opened before the work, so that a name that cannot be used fails at once.
  profile::ProfileFile cpu(argv[1]), heap(argv[2]);
  if (!Report(cpu.error()) || !Report(heap.error())) return 1;
  if (!profile::StartCpuProfile(std::move(cpu))) {
    std::fprintf(stderr, "cannot start the CPU profile\n");
    return 1;
  }
  if (std::string note = profile::StartHeapSampling(); !note.empty()) std::fprintf(stderr, "%s\n", note.c_str());

  Rows table, digests;
  uint64_t check = 0;
  for (int t = 0; t < kTables; ++t) {
    table = BuildTable(0x7461626c65u + static_cast<uint64_t>(t));
    for (int p = 0; p < kPassesPerTable; ++p) {
      digests = HashRows(table, static_cast<uint64_t>(p));
      check ^= digests[static_cast<size_t>(p)][0];
    }
  }

  // Written while the last table and its digests are live: they are the profile's in-use space.
  bool ok = Report(profile::WriteHeapProfile(std::move(heap)));
  ok = Report(profile::StopCpuProfile()) && ok;
  // What was allocated, to hold against the heap profile's estimates.
  const size_t rowBytes = kRows * kWordsPerRow * sizeof(uint64_t);
  const size_t digestBytes = rowBytes / kWordsPerBlock;
  std::printf("rows: %zu bytes allocated, %zu in use; digests: %zu bytes allocated, %zu in use; checksum %016llx\n",
              rowBytes * kTables, rowBytes, digestBytes * kTables * kPassesPerTable, digestBytes,
              static_cast<unsigned long long>(check));
  return ok ? 0 : 1;
}
