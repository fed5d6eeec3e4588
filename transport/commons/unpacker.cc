/*
 * Reads values from a byte range at a moving cursor. Each pop first asks Fits, which alone clears
 * the sticky good flag, and counted values read their u16 count before their content.
 */
#include "transport/commons/unpacker.h"

#include <algorithm>
#include <cstring>

namespace quaro::commons {

// Null |data| becomes size 0, so the first pop fails instead of dereferencing it.
unpacker::unpacker(const void* data, size_t size, bool copy)
    : data_(static_cast<const uint8_t*>(data)),
      size_(static_cast<uint16_t>(data == nullptr ? 0 : size)) {
  if (copy && size_ > 0) {
    copy_ = std::make_unique<uint8_t[]>(size_);
    std::memcpy(copy_.get(), data_, size_);
    data_ = copy_.get();
  }
}

bool unpacker::Fits(size_t n) {
  // With size 10 and position 8, a request for 4 finds 2 left and fails without moving the
  // position.
  if (static_cast<size_t>(size_ - position_) < n) {
    good_ = false;
    return false;
  }
  // After an earlier failure this refuses even reads that would fit.
  return good_;
}

template <typename T>
T unpacker::PopLittleEndian() {
  if (!Fits(sizeof(T))) return 0;
  T value = 0;
  // Widening each byte to T first lets a uint64_t take shifts up to 56.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{data_[position_ + i]} << (8 * i));
  position_ = static_cast<uint16_t>(position_ + sizeof(T));
  return value;
}

uint8_t unpacker::pop_uint8() { return PopLittleEndian<uint8_t>(); }
uint16_t unpacker::pop_uint16() { return PopLittleEndian<uint16_t>(); }
uint32_t unpacker::pop_uint32() { return PopLittleEndian<uint32_t>(); }
uint64_t unpacker::pop_uint64() { return PopLittleEndian<uint64_t>(); }

std::string unpacker::pop_string() {
  const uint16_t count = pop_uint16();
  if (!good_ || !Fits(count)) return std::string();
  std::string text(reinterpret_cast<const char*>(data_ + position_), count);
  position_ = static_cast<uint16_t>(position_ + count);
  return text;
}

std::vector<uint8_t> unpacker::pop_buffer() {
  const uint16_t count = pop_uint16();
  if (!good_ || !Fits(count)) return {};
  std::vector<uint8_t> bytes(data_ + position_, data_ + position_ + count);
  position_ = static_cast<uint16_t>(position_ + count);
  return bytes;
}

unpacker& unpacker::operator>>(std::map<int, std::string>& entries) {
  if (!Fits(2)) return *this;
  const uint16_t count = pop_uint16();
  // A truncated map still runs every round, failed pops giving key 0 or empty text, so check
  // good() before using the entries.
  for (uint16_t i = 0; i < count; ++i) {
    const auto key = static_cast<int>(pop_uint32());
    std::string value = pop_string();
    entries.emplace(key, std::move(value));  // a repeated key keeps its first value
  }
  return *this;
}

}  // namespace quaro::commons
