// A write cursor over a borrowed byte buffer: every field of the kvt wire format is written
// through it. A write that does not fit entirely writes nothing and fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quaro::kvt {

// The largest value a VarInt62 holds: 2^62 - 1.
inline constexpr uint64_t kVarInt62MaxValue = (uint64_t{1} << 62) - 1;

class DataWriter {
 public:
  // Writes into the |capacity| bytes at |buffer|; a null |buffer| accepts no write.
  DataWriter(void* buffer, uint64_t capacity)
      : buffer_(static_cast<uint8_t*>(buffer)), capacity_(buffer ? capacity : 0) {}

  DataWriter(const DataWriter&) = delete;
  DataWriter& operator=(const DataWriter&) = delete;

  // Appends the sizeof(T) little-endian bytes of |value|.
  template <typename T>
  bool WriteValue(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return WriteBytes(&value, sizeof(T));
  }

  // Appends the |n| bytes at |source|.
  bool WriteBytes(const void* source, uint64_t n);

  // Appends the bytes of |s|; an empty |s| succeeds and writes nothing.
  bool WriteString(std::string_view s) { return WriteBytes(s.data(), s.size()); }

  // Appends a u16 length and the bytes of |s|; |s| longer than 65535 bytes is refused.
  bool WriteStringWithSize(std::string_view s);

  // Appends |value| in its shortest VarInt62 form; values of 2^62 or more are refused.
  bool WriteVarInt62(uint64_t value);

  // Appends |n| copies of |byte|.
  bool WriteRepeatedByte(uint8_t byte, uint64_t n);

  // Returns the VarInt62 length of |value| (1, 2, 4 or 8), or 0 (and a fatal line) for 2^62 or more.
  static uint64_t GetVarInt62Len(uint64_t value);

  // Returns " { capacity: C, length: L }" for log lines.
  std::string DebugString() const;

  uint8_t* data() const { return buffer_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t length() const { return length_; }
  uint64_t remaining() const { return capacity_ - length_; }

 private:
  uint8_t* buffer_;
  uint64_t capacity_;
  uint64_t length_ = 0;
};

}  // namespace quaro::kvt
