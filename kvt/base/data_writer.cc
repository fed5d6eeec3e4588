/*
 * Appends fields at the cursor length_, which the write methods share. Each one checks the buffer
 * and the space for the whole field before storing a byte, and advances the cursor only after
 * storing, so a refused write leaves earlier output as it was.
 */
#include "kvt/base/data_writer.h"

#include <cstring>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {
// The encoded length of a value known to fit a VarInt62.
uint64_t VarInt62Len(uint64_t value) {
  if (value >= (uint64_t{1} << 30)) return 8;
  if (value >= (uint64_t{1} << 14)) return 4;
  if (value >= (uint64_t{1} << 6)) return 2;
  return 1;
}
}  // namespace

bool DataWriter::WriteBytes(const void* source, uint64_t n) {
  if (buffer_ == nullptr || n > remaining()) return false;
  // An empty string_view may carry a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(buffer_ + length_, source, n);
  length_ += n;
  return true;
}

bool DataWriter::WriteRepeatedByte(uint8_t byte, uint64_t n) {
  if (buffer_ == nullptr || n > remaining()) return false;
  std::memset(buffer_ + length_, byte, n);
  length_ += n;
  return true;
}

bool DataWriter::WriteStringWithSize(std::string_view s) {
  // A longer piece cannot be described by the 16-bit length field.
  if (s.size() > UINT16_MAX) return false;
  // Checks prefix and text together; otherwise the length could be written and the text then
  // refused, leaving half a field.
  if (buffer_ == nullptr || sizeof(uint16_t) + s.size() > remaining()) return false;
  const auto size = static_cast<uint16_t>(s.size());
  return WriteValue(size) && WriteBytes(s.data(), s.size());
}

bool DataWriter::WriteVarInt62(uint64_t value) {
  if (value > kVarInt62MaxValue) return false;
  const uint64_t size = VarInt62Len(value);
  if (buffer_ == nullptr || size > remaining()) return false;
  // Indexed by encoded size: the top two bits of the first byte tell the length. The value 300
  // (0x012C) takes two bytes, 0x01 0x2C, and becomes 0x41 0x2C.
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  uint8_t* out = buffer_ + length_;
  for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
  out[0] |= kPrefix[size];
  length_ += size;
  return true;
}

uint64_t DataWriter::GetVarInt62Len(uint64_t value) {
  if (value > kVarInt62MaxValue) {
    KVT_LOG(4) << "Attempted to encode a value, " << value << ", that is too big for VarInt62";
    return 0;
  }
  return VarInt62Len(value);
}

std::string DataWriter::DebugString() const {
  return " { capacity: " + std::to_string(capacity_) + ", length: " + std::to_string(length_) + " }";
}

}  // namespace quaro::kvt
