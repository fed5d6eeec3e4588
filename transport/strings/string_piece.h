// A non-owning view of bytes (pointer and length), taken by the hex helpers and the kvt readers
// so that callers can pass strings, vectors or raw buffers without copying.
#pragma once

#include <cstddef>
#include <string>

namespace quaro::strings {

class StringPiece {
 public:
  constexpr StringPiece() = default;
  // Views |length| bytes at |data|.
  constexpr StringPiece(const char* data, size_t length) : data_(data), length_(length) {}
  // Views the characters of |text|, which must outlive the piece.
  StringPiece(const std::string& text)  // NOLINT: implicit, like a string view
      : data_(text.data()), length_(text.size()) {}

  constexpr const char* data() const { return data_; }
  constexpr size_t length() const { return length_; }
  constexpr size_t size() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }

  // Copies the viewed bytes into a new string (empty for length 0).
  std::string as_string() const { return length_ == 0 ? std::string() : std::string(data_, length_); }

 private:
  const char* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace quaro::strings
