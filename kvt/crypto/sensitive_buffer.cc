/*
 * Manages one heap block whose bytes are cleansed on destruction and before a move assignment
 * replaces them.
 */
#include "kvt/crypto/sensitive_buffer.h"

#include <openssl/crypto.h>

#include <utility>

namespace quaro::kvt {

SensitiveBuffer::SensitiveBuffer(size_t size) : size_(size), bytes_(size == 0 ? nullptr : new uint8_t[size]()) {}

SensitiveBuffer::~SensitiveBuffer() { Wipe(); }

SensitiveBuffer::SensitiveBuffer(SensitiveBuffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)), bytes_(std::move(other.bytes_)) {}

SensitiveBuffer& SensitiveBuffer::operator=(SensitiveBuffer&& other) noexcept {
  if (this != &other) {
    // This must come before both assignments: Wipe needs the old size, and replacing the pointer
    // frees the old block without clearing it.
    Wipe();
    size_ = std::exchange(other.size_, 0);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SensitiveBuffer::Wipe() {
  if (bytes_ && size_ != 0) OPENSSL_cleanse(bytes_.get(), size_);
}

}  // namespace quaro::kvt
