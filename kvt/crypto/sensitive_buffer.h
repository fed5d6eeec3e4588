// Bytes of a private key: owned, movable, never copied, and wiped before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quaro::kvt {

class SensitiveBuffer {
 public:
  SensitiveBuffer() = default;
  // Allocates |size| bytes, zero-filled.
  explicit SensitiveBuffer(size_t size);
  ~SensitiveBuffer();
  SensitiveBuffer(const SensitiveBuffer&) = delete;
  SensitiveBuffer& operator=(const SensitiveBuffer&) = delete;
  // Takes over |other|'s bytes; |other| is left empty.
  SensitiveBuffer(SensitiveBuffer&& other) noexcept;
  SensitiveBuffer& operator=(SensitiveBuffer&& other) noexcept;

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(bytes_.get()), size_); }

 private:
  void Wipe();

  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace quaro::kvt
