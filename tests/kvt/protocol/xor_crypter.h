// A stand-in packet cipher for tests: XORs the body with a key byte and appends a 4-byte tag over
// the associated data and the ciphertext, so that in-place encryption, the size overhead and the
// authentication of the header are all exercised without the real ciphers.
#pragma once

#include <cstring>

#include "kvt/protocol/crypter.h"

namespace quaro::kvt::test {

inline uint32_t XorTag(uint64_t packet_number, strings::StringPiece associated_data, const char* body, size_t size) {
  uint32_t tag = 2166136261u ^ static_cast<uint32_t>(packet_number);
  for (size_t i = 0; i < associated_data.size(); ++i) {
    tag = (tag ^ static_cast<uint8_t>(associated_data.data()[i])) * 16777619u;
  }
  for (size_t i = 0; i < size; ++i) tag = (tag ^ static_cast<uint8_t>(body[i])) * 16777619u;
  return tag;
}

class XorEncrypter : public EncrypterInterface {
 public:
  static constexpr size_t kTagSize = 4;
  explicit XorEncrypter(char key) : key_(key) {}
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override {
    if (max_output_length < plaintext.size() + kTagSize) return false;
    std::memmove(output, plaintext.data(), plaintext.size());
    for (size_t i = 0; i < plaintext.size(); ++i) output[i] ^= key_;
    const uint32_t tag = XorTag(packet_number, associated_data, output, plaintext.size());
    std::memcpy(output + plaintext.size(), &tag, kTagSize);
    *output_length = plaintext.size() + kTagSize;
    return true;
  }
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size + kTagSize; }

 private:
  char key_;
};

class XorDecrypter : public DecrypterInterface {
 public:
  explicit XorDecrypter(char key) : key_(key) {}
  bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                     char* output, size_t* output_length, size_t max_output_length) override {
    if (ciphertext.size() < XorEncrypter::kTagSize) return false;
    const size_t size = ciphertext.size() - XorEncrypter::kTagSize;
    uint32_t tag = 0;
    std::memcpy(&tag, ciphertext.data() + size, sizeof(tag));
    if (tag != XorTag(packet_number, associated_data, ciphertext.data(), size) || max_output_length < size) {
      return false;
    }
    std::memmove(output, ciphertext.data(), size);
    for (size_t i = 0; i < size; ++i) output[i] ^= key_;
    *output_length = size;
    return true;
  }

 private:
  char key_;
};

}  // namespace quaro::kvt::test
