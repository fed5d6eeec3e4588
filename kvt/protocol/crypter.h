// The packet ciphers of a connection as the data packet uses them: an encrypter and a decrypter
// working in place, with the header word and connection id as associated data. The handshake
// supplies the real ciphers (made by Create for an algorithm tag and keyed by the key schedule);
// either may be missing, and then that direction travels in plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvt/base/kvt_tag.h"
#include "transport/strings/string_piece.h"

namespace quaro::kvt {

class DataReader;

// The keying operations have refusing defaults: a cipher that only protects packets (a test
// stand-in) cannot be keyed, and reports no sizes.
class EncrypterInterface {
 public:
  virtual ~EncrypterInterface() = default;

  // Returns a new, unkeyed encrypter for the algorithm |algorithm| (AESG or TAES); null, with a
  // fatal-level log line, for any other tag.
  static std::unique_ptr<EncrypterInterface> Create(KvtTag algorithm);

  // Installs the packet key |key|; false when the cipher does not take it.
  virtual bool SetKey(std::string_view /*key*/) { return false; }
  // Installs the nonce prefix |nonce_prefix|; false when its length is not the cipher's.
  virtual bool SetNoncePrefix(std::string_view /*nonce_prefix*/) { return false; }
  // Installs the whole IV |iv|; false when its length is not the cipher's.
  virtual bool SetIV(std::string_view /*iv*/) { return false; }
  // Installs the header-protection key |key|; false when the cipher does not take it.
  virtual bool SetHeaderProtectionKey(std::string_view /*key*/) { return false; }
  // Returns the packet key length in bytes.
  virtual size_t GetKeySize() const { return 0; }
  // Returns the IV (nonce) length in bytes.
  virtual size_t GetIVSize() const { return 0; }
  // Encrypts |plaintext| of packet |packet_number| with |associated_data| into |output| (which may
  // be where |plaintext| lies), at most |max_output_length| bytes; stores the length written in
  // |output_length|. Returns false on failure.
  virtual bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                             char* output, size_t* output_length, size_t max_output_length) = 0;
  // Returns the header-protection mask for the 16-byte |sample|; empty when there is none.
  virtual std::string GenerateHeaderProtectionMask(std::string_view /*sample*/) { return std::string(); }
  // Returns the length SetNoncePrefix takes.
  virtual size_t GetNoncePrefixSize() const { return 0; }
  // Returns the largest plaintext that encrypts into at most |ciphertext_size| bytes.
  virtual size_t GetMaxPlaintextSize(size_t /*ciphertext_size*/) const { return 0; }
  // Returns the exact length EncryptPacket produces for |plaintext_size| bytes.
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
  // Returns the installed packet key; empty while there is none.
  virtual std::string_view GetKey() const { return std::string_view(); }
  // Returns the installed nonce prefix (the IV buffer for ciphers without one).
  virtual std::string_view GetNoncePrefix() const { return std::string_view(); }
  // Whether |packet_number| was sealed under the installed key already, so that EncryptPacket
  // refuses it; false for a cipher that keeps no such record.
  virtual bool HasSealed(uint64_t /*packet_number*/) const { return false; }
};

class DecrypterInterface {
 public:
  virtual ~DecrypterInterface() = default;

  // Returns a new, unkeyed decrypter for the algorithm |algorithm| (AESG or TAES); null, with a
  // fatal-level log line, for any other tag.
  static std::unique_ptr<DecrypterInterface> Create(KvtTag algorithm);

  // Derives from |preliminary_key| and |nonce_prefix| the diversified key of |key_size| bytes
  // and nonce prefix of |nonce_prefix_size| bytes under the 32-byte |nonce|, into |out_key| and
  // |out_nonce_prefix|; both stay empty when the derivation fails.
  static void DiversifyPreliminaryKey(std::string_view preliminary_key, std::string_view nonce_prefix,
                                      std::string_view nonce, size_t key_size, size_t nonce_prefix_size,
                                      std::string* out_key, std::string* out_nonce_prefix);

  // Installs the packet key |key|; false when the cipher does not take it.
  virtual bool SetKey(std::string_view /*key*/) { return false; }
  // Installs the nonce prefix |nonce_prefix|; false when its length is not the cipher's.
  virtual bool SetNoncePrefix(std::string_view /*nonce_prefix*/) { return false; }
  // Installs the whole IV |iv|; false when its length is not the cipher's.
  virtual bool SetIV(std::string_view /*iv*/) { return false; }
  // Installs the header-protection key |key|; false when the cipher does not take it.
  virtual bool SetHeaderProtectionKey(std::string_view /*key*/) { return false; }
  // Returns the packet key length in bytes.
  virtual size_t GetKeySize() const { return 0; }
  // Returns the IV (nonce) length in bytes.
  virtual size_t GetIVSize() const { return 0; }
  // Installs |key| as a preliminary key that refuses every packet until SetDiversificationNonce.
  virtual bool SetPreliminaryKey(std::string_view /*key*/) { return false; }
  // Diversifies a pending preliminary key with the 32-byte |nonce|; true when nothing is pending.
  virtual bool SetDiversificationNonce(std::string_view /*nonce*/) { return false; }
  // Decrypts |ciphertext| of packet |packet_number| with |associated_data| into |output| (which
  // may be where |ciphertext| lies), at most |max_output_length| bytes; stores the length in
  // |output_length|. Returns false when the packet does not authenticate.
  virtual bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece ciphertext,
                             char* output, size_t* output_length, size_t max_output_length) = 0;
  // Returns the header-protection mask for the 16-byte sample at |sample_reader|'s position;
  // empty when there is none.
  virtual std::string GenerateHeaderProtectionMask(DataReader* /*sample_reader*/) { return std::string(); }
  // Returns the installed packet key; empty while there is none.
  virtual std::string_view GetKey() const { return std::string_view(); }
  // Returns the installed nonce prefix (the IV buffer for ciphers without one).
  virtual std::string_view GetNoncePrefix() const { return std::string_view(); }
  // Whether a packet that opens was sealed by the peer with the number and header it carries, so
  // that no one without the key can raise the number; false for a cipher that checks nothing.
  virtual bool AuthenticatesPacketNumber() const { return false; }
};

// One connection's encrypter and decrypter, shared by the connection, its paths and its packets.
struct CrypterPair {
  std::shared_ptr<EncrypterInterface> encrypter;
  std::shared_ptr<DecrypterInterface> decrypter;
};

}  // namespace quaro::kvt
