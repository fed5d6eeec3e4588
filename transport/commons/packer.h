// Writes one little-endian transport packet: a u16 length field, then the elements (integers,
// u16-counted strings, byte vectors, vectors and maps). A transport keeps one packer and reuses it
// for every message it sends (Reset, write, pack, send the first length() bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quaro::commons {

class packer {
 public:
  // The largest packet, count or byte count the u16 fields can describe.
  static constexpr size_t kMaxPacketSize = 65535;
  static constexpr size_t kMaxCount = 65535;

  packer();
  packer(const packer&) = delete;
  packer& operator=(const packer&) = delete;

  // Prepares the packer for the next packet: length 0, position 2, good again.
  void Reset();

  // Append |value| little-endian.
  packer& push(uint8_t value);
  packer& push(uint16_t value);
  packer& push(uint32_t value);
  packer& push(int32_t value);  // as its two's-complement bits
  packer& push(uint64_t value);
  // Appends a u16 byte count and the bytes of |text|; a text over 65535 bytes fails the packer.
  packer& push(const std::string& text);
  // Appends the |n| bytes at |bytes| without a count.
  packer& push(const void* bytes, size_t n);

  packer& operator<<(uint8_t value) { return push(value); }
  packer& operator<<(uint16_t value) { return push(value); }
  packer& operator<<(uint32_t value) { return push(value); }
  packer& operator<<(int32_t value) { return push(value); }
  packer& operator<<(uint64_t value) { return push(value); }
  packer& operator<<(const std::string& text) { return push(text); }
  // A u16 byte count, then the bytes.
  packer& operator<<(const std::vector<uint8_t>& bytes);
  // A u16 entry count, then per entry in ascending key order: u32 key, string.
  packer& operator<<(const std::map<int, std::string>& entries);
  // u32 key, string.
  packer& operator<<(const std::pair<const int, std::string>& entry);
  // A u16 element count, then each element through its own writer.
  template <typename T>
  packer& operator<<(const std::vector<T>& elements) {
    if (!CheckCount(elements.size())) return *this;
    push(static_cast<uint16_t>(elements.size()));
    for (const T& element : elements) *this << element;
    return *this;
  }

  // Makes room for |n| bytes at |position|: grows the buffer to four times its size, or to
  // exactly position + n when that is not enough; never shrinks.
  void check_size(size_t n, size_t position);

  // Writes the packet length (the current position) into the first two bytes. A failed packer
  // packs to length 0, so that nothing malformed is sent.
  packer& pack();

  // False once a write did not fit the format (packet over 65535 bytes, a string, byte vector,
  // vector or map over 65535); later writes are then skipped. Reset clears it.
  bool good() const { return good_; }
  // The packet length written by pack() (0 before).
  uint16_t length() const { return length_; }
  uint16_t position() const { return position_; }
  // The packed bytes: the first length() bytes of the buffer.
  const uint8_t* data() const { return buffer_.data(); }
  size_t buffer_size() const { return buffer_.size(); }

 private:
  // Stores |n| bytes at the position and advances it, unless the packet would outgrow 65535.
  void Write(const void* bytes, size_t n);
  bool CheckCount(size_t count);

  std::vector<uint8_t> buffer_;
  uint16_t length_ = 0;
  uint16_t position_ = 2;
  bool good_ = true;
};

}  // namespace quaro::commons
