/*
 * Appends protobuf fields to one growing byte string: each field is a tag varint, then either a
 * varint value or a byte count and that many bytes.
 */
#include "profile/pprof/wire.h"

namespace profile {
namespace {

constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

}  // namespace

void WireWriter::Varint(uint64_t v) {
  for (; v >= 0x80; v >>= 7) out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out_.push_back(static_cast<char>(v));
}

void WireWriter::Tag(int field, int wireType) {
  Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wireType));
}

void WireWriter::Uint(int field, uint64_t value) {
  if (value == 0) return;
  Tag(field, kVarint);
  Varint(value);
}

void WireWriter::Bytes(int field, std::string_view bytes) {
  Tag(field, kLengthDelimited);
  Varint(bytes.size());
  out_.append(bytes);
}

void WireWriter::PackedInts(int field, const std::vector<int64_t>& values) {
  if (values.empty()) return;
  size_t size = 0;
  // The byte count goes ahead of the data, so the sizes are summed first: {0, -1, 300} takes 1 +
  // 10 + 2 = 13 bytes, written as 0d.
  for (int64_t v : values) size += VarintSize(static_cast<uint64_t>(v));
  Tag(field, kLengthDelimited);
  Varint(size);
  for (int64_t v : values) Varint(static_cast<uint64_t>(v));
}

}  // namespace profile
