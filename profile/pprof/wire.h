// Protocol-buffer wire format, writing only: varints, length-delimited bytes and nested messages.
// Enough for the pprof Profile message; no reflection, no schema. Allocates: not for signal handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

class WireWriter {
 public:
  // Scalar fields are omitted when zero, as proto3 readers assume zero for a missing field.
  void Uint(int field, uint64_t value);
  void Int(int field, int64_t value) { Uint(field, static_cast<uint64_t>(value)); }  // 10 bytes if < 0
  void Bool(int field, bool value) { Uint(field, value ? 1 : 0); }

  // Always written, even when empty (string_table[0] must be present as "").
  void Bytes(int field, std::string_view bytes);
  void Message(int field, const WireWriter& message) { Bytes(field, message.out_); }

  // One packed run; zeros are kept since position matters. Nothing when empty. Serves unsigned
  // fields too: a value below 2^63 has the same varint either way.
  void PackedInts(int field, const std::vector<int64_t>& values);

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Tag(int field, int wireType);
  void Varint(uint64_t value);

  std::string out_;
};

}  // namespace profile
