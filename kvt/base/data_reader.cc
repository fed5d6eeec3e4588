/*
 * Parses a borrowed buffer front to back with one cursor. Fixed-size values, strings and skips all
 * pass through TakeView, which checks the bounds and moves the cursor, so one shortage there makes
 * later non-empty reads fail as well. ReadVarInt62 and PeekByte check the bounds themselves and
 * leave the cursor in place when they fail.
 */
#include "kvt/base/data_reader.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

bool DataReader::TakeView(uint64_t n, const uint8_t** view) {
  // Comparing with the remaining bytes avoids computing position_ + n, which could overflow for a
  // huge |n| taken from the wire.
  if (n > BytesRemaining()) {
    // A failed read leaves nothing to read, so every later read fails too.
    position_ = length_;
    return false;
  }
  *view = data_ + position_;
  position_ += n;
  return true;
}

bool DataReader::ReadBytes(void* destination, uint64_t n) {
  const uint8_t* view = nullptr;
  if (!TakeView(n, &view)) return false;
  // A zero-length read succeeds even on a null buffer, and memcpy must not be given null pointers.
  if (n != 0) std::memcpy(destination, view, n);
  return true;
}

bool DataReader::Skip(uint64_t n) {
  const uint8_t* view = nullptr;
  return TakeView(n, &view);
}

bool DataReader::ReadString(std::string* out, uint64_t n) {
  // Checked before TakeView, so a null |out| consumes nothing.
  if (out == nullptr) return false;
  const uint8_t* view = nullptr;
  if (!TakeView(n, &view)) return false;
  out->assign(reinterpret_cast<const char*>(view), n);
  return true;
}

bool DataReader::ReadString(std::string_view* out, uint64_t n) {
  if (out == nullptr) return false;
  const uint8_t* view = nullptr;
  if (!TakeView(n, &view)) return false;
  *out = std::string_view(reinterpret_cast<const char*>(view), n);
  return true;
}

bool DataReader::ReadStringWithSize(std::string_view* out) {
  if (out == nullptr) return false;
  uint16_t size = 0;
  // The length is consumed before the string is checked. If L exceeds what is left, the cursor
  // ends at the end of the buffer, not back at the length.
  if (!ReadValue(&size)) return false;
  return ReadString(out, size);
}

bool DataReader::ReadString(strings::StringPiece* out, uint64_t n) {
  std::string_view view;
  if (out == nullptr || !ReadString(&view, n)) return false;
  *out = strings::StringPiece(view.data(), view.size());
  return true;
}

bool DataReader::ReadStringWithSize(strings::StringPiece* out) {
  std::string_view view;
  if (out == nullptr || !ReadStringWithSize(&view)) return false;
  *out = strings::StringPiece(view.data(), view.size());
  return true;
}

bool DataReader::ReadStringWithSize(std::string* out) {
  if (out == nullptr) return false;
  uint16_t size = 0;
  if (!ReadValue(&size)) return false;
  return ReadString(out, size);
}

bool DataReader::ReadVarInt62(uint64_t* out) {
  if (out == nullptr || IsDoneReading()) return false;
  const uint8_t first = data_[position_];
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes in total; the other bits start
  // the value, most significant byte first. For 0x41 0x02 the size is 2 and the value is (1 << 8)
  // | 2 = 258.
  const uint64_t size = uint64_t{1} << (first >> 6);
  if (size > BytesRemaining()) return false;
  uint64_t value = first & 0x3F;
  for (uint64_t i = 1; i < size; ++i) value = (value << 8) | data_[position_ + i];
  position_ += size;
  *out = value;
  return true;
}

uint8_t DataReader::PeekByte() const {
  if (IsDoneReading()) {
    KVT_LOG(4) << "Reading is done, cannot peek next byte. Tried to read pos = " << position_
               << " buffer length = " << length_;
    // A real zero byte looks the same, so callers that must tell them apart check IsDoneReading
    // first.
    return 0;
  }
  return data_[position_];
}

std::string DataReader::DebugString() const {
  return " { length: " + std::to_string(length_) + ", position: " + std::to_string(position_) + " }";
}

}  // namespace quaro::kvt
