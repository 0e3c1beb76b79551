// Parse checks that the arrays fit; Lookup checks each index it follows, so a damaged table
// gives wrong names at worst, never a read outside the section.
#include "profile/symbolize/frame_table.h"

#include <algorithm>
#include <cstring>

#include "profile/symbolize/elf_symbols.h"
#include "profile/symbolize/loaded_code.h"

namespace profile {
namespace {

constexpr size_t kHeaderWords = 6;

template <typename T>
T Load(const char* array, size_t index) {
  T value;
  std::memcpy(&value, array + index * sizeof(T), sizeof value);
  return value;
}

// How many of the `count` ascending u64 at `array` are at or below `address`.
size_t CountAtOrBelow(const char* array, size_t count, uint64_t address) {
  size_t low = 0, high = count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (Load<uint64_t>(array, mid) <= address) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

bool FrameTable::Parse(std::string_view bytes) {
  if (bytes.size() < sizeof kFrameTableMagic + 4 * kHeaderWords || std::memcmp(bytes.data(), kFrameTableMagic, sizeof kFrameTableMagic) != 0) {
    return false;
  }
  uint32_t h[kHeaderWords];
  std::memcpy(h, bytes.data() + sizeof kFrameTableMagic, sizeof h);
  const uint64_t idLength = h[0], count = h[1], items = h[2], frames = h[3], strings = h[4], stringBytes = h[5];
  uint64_t at = sizeof kFrameTableMagic + sizeof h;
  const uint64_t idAt = at;
  at += idLength;
  const uint64_t startsAt = at;
  at += 8 * count;
  const uint64_t chainStartAt = at;
  at += 4 * (count + 1);
  const uint64_t itemsAt = at;
  at += 4 * items;
  const uint64_t framesAt = at;
  at += 4 * kFrameWords * frames;
  const uint64_t stringStartAt = at;
  at += 4 * (strings + 1);
  const uint64_t stringsAt = at;
  at += stringBytes;
  if (at > bytes.size()) return false;
  const char* base = bytes.data();
  buildId_.assign(base + idAt, idLength);
  starts_ = base + startsAt;
  chainStart_ = base + chainStartAt;
  chainItems_ = base + itemsAt;
  frames_ = base + framesAt;
  stringStart_ = base + stringStartAt;
  strings_ = base + stringsAt;
  count_ = static_cast<uint32_t>(count);
  itemCount_ = static_cast<uint32_t>(items);
  frameCount_ = static_cast<uint32_t>(frames);
  stringCount_ = static_cast<uint32_t>(strings);
  stringBytes_ = static_cast<uint32_t>(stringBytes);
  libraries_.clear();
  if (at + 4 > bytes.size()) return false;
  uint32_t libraryCount;
  std::memcpy(&libraryCount, base + at, 4);
  at += 4;
  for (uint32_t i = 0; i < libraryCount; ++i) {
    uint32_t lh[2];
    if (at + sizeof lh > bytes.size()) return false;
    std::memcpy(lh, base + at, sizeof lh);
    at += sizeof lh;
    const uint64_t idLen = lh[0], n = lh[1];
    if (at + idLen + 24 * n > bytes.size()) return false;  // lows, highs, two name indexes each
    Library library{std::string(base + at, idLen), nullptr, nullptr, nullptr, static_cast<uint32_t>(n)};
    at += idLen;
    library.lows = base + at;
    at += 8 * n;
    library.highs = base + at;
    at += 8 * n;
    library.names = base + at;
    at += 8 * n;
    libraries_.push_back(std::move(library));
  }
  if (at + 12 > bytes.size()) return false;
  recordBase_ = Load<uint64_t>(base + at, 0);
  recordCount_ = Load<uint32_t>(base + at + 8, 0);
  records_ = base + at + 12;
  return at + 12 + 8 * uint64_t{recordCount_} <= bytes.size();
}

const FrameTable::Library* FrameTable::FindLibrary(std::string_view buildId) const {
  for (const Library& library : libraries_) {
    if (!buildId.empty() && library.buildId == buildId) return &library;
  }
  return nullptr;
}

bool FrameTable::LookupLibrary(std::string_view buildId, uint64_t address, std::vector<SourceFrame>* out) const {
  const Library* library = FindLibrary(buildId);
  if (library == nullptr) return false;
  const size_t n = CountAtOrBelow(library->lows, library->count, address);  // symbol n - 1 may cover it
  if (n == 0 || address >= Load<uint64_t>(library->highs, n - 1)) return true;
  SourceFrame& frame = out->emplace_back();
  frame.name = String(Load<uint32_t>(library->names, 2 * (n - 1)));
  frame.systemName = String(Load<uint32_t>(library->names, 2 * (n - 1) + 1));
  return true;
}

std::string_view FrameTable::String(uint32_t index) const {
  if (index >= stringCount_) return {};
  const auto begin = Load<uint32_t>(stringStart_, index), end = Load<uint32_t>(stringStart_, index + 1);
  if (begin > end || end > stringBytes_) return {};
  return {strings_ + begin, end - begin};
}

void FrameTable::Lookup(uint64_t address, std::vector<SourceFrame>* out) const {
  const size_t n = CountAtOrBelow(starts_, count_, address);  // the frames from start n - 1 on
  if (n == 0) return;
  const auto begin = Load<uint32_t>(chainStart_, n - 1);
  const auto end = std::min(Load<uint32_t>(chainStart_, n), itemCount_);
  if (begin < end) out->reserve(out->size() + (end - begin));  // frames hold three strings: no regrowth
  for (uint32_t k = begin; k < end; ++k) {
    const auto f = Load<uint32_t>(chainItems_, k);
    if (f >= frameCount_) return;
    SourceFrame& frame = out->emplace_back();
    frame.name = String(Load<uint32_t>(frames_, kFrameWords * f));
    frame.systemName = String(Load<uint32_t>(frames_, kFrameWords * f + 1));
    frame.file = String(Load<uint32_t>(frames_, kFrameWords * f + 2));
    frame.line = Load<uint32_t>(frames_, kFrameWords * f + 3);
    frame.startLine = Load<uint32_t>(frames_, kFrameWords * f + 4);
  }
}

const FrameTable* ExecutableFrameTable(uint64_t* loadBias) {
  // Kept for the life of the process, like the symbolizer's session: the table points into the
  // file's mapping, which lasts as long as `file`.
  static uint64_t bias = 0;
  [[maybe_unused]] static Elf* file = nullptr;
  static const FrameTable* table = [] {
    const std::string path = ExecutablePath();
    std::string buildId;
    for (const MapsEntry& code : LoadedCode()) {
      if (code.path == path) {
        bias = code.bias;
        buildId = code.buildId;
      }
    }
    Elf* elf = OpenElf(path);
    const Elf_Data* data = elf_rawdata(FindSection(elf, SHT_PROGBITS, kFrameTableSection), nullptr);
    auto* t = new FrameTable;
    if (buildId.empty() || data == nullptr || !t->Parse({static_cast<const char*>(data->d_buf), data->d_size}) ||
        t->buildId() != buildId) {
      delete t;
      elf_end(elf);
      return static_cast<const FrameTable*>(nullptr);
    }
    file = elf;
    return static_cast<const FrameTable*>(t);
  }();
  *loadBias = bias;
  return table;
}

}  // namespace profile
