// A read cursor over a borrowed byte buffer: every field of the kvt wire format is parsed through
// it. It never reads outside its buffer and reports each shortage as a false result.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "transport/memory/mem_slice.h"
#include "transport/strings/string_piece.h"

namespace quaro::kvt {

static_assert(std::endian::native == std::endian::little,
              "kvt fixed-width fields are copied in the processor's order, which must be little-endian");

class DataReader {
 public:
  // Reads the |length| bytes at |data|; the buffer must outlive the reader.
  DataReader(const void* data, uint64_t length)
      : data_(static_cast<const uint8_t*>(data)), length_(data ? length : 0) {}
  // Reads the bytes viewed by |piece|; they must outlive the reader.
  explicit DataReader(strings::StringPiece piece) : DataReader(piece.data(), piece.size()) {}
  // Reads the bytes viewed by |slice|; the slice must outlive the reader.
  explicit DataReader(const memory::MemSlice& slice) : DataReader(slice.Data(), slice.Length()) {}

  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // Copies sizeof(T) little-endian bytes into |out|; on a shortage moves to the end and fails.
  template <typename T>
  bool ReadValue(T* out) {
    static_assert(std::is_trivially_copyable_v<T>);
    return ReadBytes(out, sizeof(T));
  }

  // Copies |n| bytes into |destination|; on a shortage moves to the end and fails.
  bool ReadBytes(void* destination, uint64_t n);

  // Copies |n| bytes into |out|; fails for a null |out| or a shortage (then moves to the end).
  bool ReadString(std::string* out, uint64_t n);

  // Points |out| at the next |n| bytes of the buffer without copying; fails for a null |out| or a
  // shortage (then moves to the end).
  bool ReadString(std::string_view* out, uint64_t n);
  bool ReadString(strings::StringPiece* out, uint64_t n);

  // Reads a u16 length L and L bytes into |out|; fails for a null |out| or a shortage.
  bool ReadStringWithSize(std::string* out);
  // Reads a u16 length L and points |out| at the L bytes that follow; fails like the copying form.
  bool ReadStringWithSize(std::string_view* out);
  bool ReadStringWithSize(strings::StringPiece* out);

  // Reads one VarInt62 of any length into |out|; fails without moving on a shortage.
  bool ReadVarInt62(uint64_t* out);

  // Returns the next byte without advancing, or 0 (and a fatal-severity line) at the end.
  uint8_t PeekByte() const;

  // Returns " { length: L, position: P }" for log lines.
  std::string DebugString() const;

  // Advances over |n| bytes without copying them; on a shortage moves to the end and fails.
  bool Skip(uint64_t n);

  const uint8_t* data() const { return data_; }
  // The bytes not yet read start here.
  const uint8_t* current() const { return data_ + position_; }
  uint64_t length() const { return length_; }
  uint64_t position() const { return position_; }
  uint64_t BytesRemaining() const { return length_ - position_; }
  bool IsDoneReading() const { return position_ == length_; }

 private:
  bool TakeView(uint64_t n, const uint8_t** view);

  const uint8_t* data_;
  uint64_t length_;
  uint64_t position_ = 0;
};

}  // namespace quaro::kvt
