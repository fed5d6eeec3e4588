// Reads one little-endian transport packet in place. Every read that does not fit clears the
// sticky good flag and yields 0 or empty, as do all later reads, so a receiver checks good()
// once after unmarshalling and drops the message when it is clear. Never reads outside its range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quaro::commons {

class unpacker {
 public:
  // Reads the |size| bytes at |data|, |size| cut to its low 16 bits (a packet never exceeds
  // 65535 bytes); with |copy| it keeps its own copy of them, else |data| must outlive the
  // unpacker.
  unpacker(const void* data, size_t size, bool copy = false);
  unpacker(const unpacker&) = delete;
  unpacker& operator=(const unpacker&) = delete;

  uint8_t pop_uint8();
  uint16_t pop_uint16();
  uint32_t pop_uint32();
  uint64_t pop_uint64();
  // A u16 byte count and that many bytes.
  std::string pop_string();
  std::vector<uint8_t> pop_buffer();

  unpacker& operator>>(uint8_t& value) { value = pop_uint8(); return *this; }
  unpacker& operator>>(uint16_t& value) { value = pop_uint16(); return *this; }
  unpacker& operator>>(uint32_t& value) { value = pop_uint32(); return *this; }
  unpacker& operator>>(int32_t& value) { value = static_cast<int32_t>(pop_uint32()); return *this; }
  unpacker& operator>>(uint64_t& value) { value = pop_uint64(); return *this; }
  unpacker& operator>>(std::string& text) { text = pop_string(); return *this; }
  unpacker& operator>>(std::vector<uint8_t>& bytes) { bytes = pop_buffer(); return *this; }
  // A u16 entry count, then entries of u32 key and string; a repeated key keeps its first value.
  unpacker& operator>>(std::map<int, std::string>& entries);
  // A u16 element count, then exactly that many elements, appended even after a failed read.
  template <typename T>
  unpacker& operator>>(std::vector<T>& elements) {
    const uint16_t count = pop_uint16();
    elements.reserve(elements.size() + count);
    for (uint16_t i = 0; i < count; ++i) {
      T element{};
      *this >> element;
      elements.push_back(std::move(element));
    }
    return *this;
  }

  bool good() const { return good_; }
  uint16_t size() const { return size_; }
  uint16_t position() const { return position_; }
  // Moves the read position to |position| (clamped to the size).
  void set_position(uint16_t position) { position_ = position < size_ ? position : size_; }
  uint16_t remaining() const { return static_cast<uint16_t>(size_ - position_); }
  const uint8_t* data() const { return data_; }

 private:
  // True when |n| more bytes can be read; otherwise clears good.
  bool Fits(size_t n);
  template <typename T>
  T PopLittleEndian();

  std::unique_ptr<uint8_t[]> copy_;
  const uint8_t* data_;
  uint16_t size_;
  uint16_t position_ = 0;
  bool good_ = true;
};

}  // namespace quaro::commons
