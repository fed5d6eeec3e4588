// The packet ciphers of a connection as the data packet uses them: an encrypter and a decrypter
// working in place, with the header word and connection id as associated data. The handshake
// supplies the real ciphers; either may be missing, and then that direction travels in plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/strings/string_piece.h"

namespace quaro::kvt {

class EncrypterInterface {
 public:
  virtual ~EncrypterInterface() = default;
  // Encrypts |plaintext| of packet |packet_number| with |associated_data| into |output| (which may
  // be where |plaintext| lies), at most |max_output_length| bytes; stores the length written in
  // |output_length|. Returns false on failure.
  virtual bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                             char* output, size_t* output_length, size_t max_output_length) = 0;
  // Returns the exact length EncryptPacket produces for |plaintext_size| bytes.
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
};

class DecrypterInterface {
 public:
  virtual ~DecrypterInterface() = default;
  // Decrypts |ciphertext| of packet |packet_number| with |associated_data| into |output| (which
  // may be where |ciphertext| lies), at most |max_output_length| bytes; stores the length in
  // |output_length|. Returns false when the packet does not authenticate.
  virtual bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                             char* output, size_t* output_length, size_t max_output_length) = 0;
};

// One connection's encrypter and decrypter, shared by the connection and its packets.
struct CrypterPair {
  std::shared_ptr<EncrypterInterface> encrypter;
  std::shared_ptr<DecrypterInterface> decrypter;
};

}  // namespace quaro::kvt
