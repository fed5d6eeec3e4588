// Asymmetric keys and operations of the qmo_ layer: RSA and elliptic-curve key pairs with their
// Base64 SubjectPublicKeyInfo text form, RSA encryption, ECDH shared secrets and the conversion
// of EC public keys between that text form and the raw X9.62 point. Used by the flat
// qmo_asymm_key_pair_, qmo_asymmetric_ and qmo_ecc_public_key_ functions and the kvt key exchange.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quaro::utils::crypto::internal {

// Key pair algorithms, as the flat functions number them.
enum AsymmetricAlgorithm : int { kAlgorithmRsa = 0, kAlgorithmEcdh = 1, kAlgorithmEcdsa = 2 };

// A key pair: empty, generated (public and private key) or imported (public key only).
class AsymmetricKeyPair {
 public:
  // Generates a pair of |algorithm| with |bits| bits (EC: the curve for bits / 8 bytes, P-256 by
  // default); empty when generation fails or the algorithm is unknown.
  static std::shared_ptr<AsymmetricKeyPair> Create(int algorithm, size_t bits);
  // Makes a pair of |algorithm| holding no key.
  static std::shared_ptr<AsymmetricKeyPair> CreateEmpty(int algorithm);

  AsymmetricKeyPair() = default;
  virtual ~AsymmetricKeyPair() = default;
  AsymmetricKeyPair(const AsymmetricKeyPair&) = delete;
  AsymmetricKeyPair& operator=(const AsymmetricKeyPair&) = delete;

  // The library key holding the public key; null for an empty pair.
  virtual EVP_PKEY* PublicKey() const = 0;
  // The library key holding the private key; null for an empty or imported pair.
  virtual EVP_PKEY* PrivateKey() const = 0;
  virtual size_t KeyLengthBits() const = 0;
  // Replaces the key by the public key in the Base64 SubjectPublicKeyInfo |text|; a failure leaves the pair empty.
  virtual bool ImportPublicKey(std::string_view text) = 0;
  // The Base64 SubjectPublicKeyInfo text of the public key; empty when there is none.
  virtual std::string ExportPublicKey() const = 0;
};

// RSA encryption with one key pair at a time.
class Encryptor {
 public:
  // An RSA encryptor with |padding| 1 (PKCS #1 v1.5) or anything else (raw RSA).
  static std::shared_ptr<Encryptor> CreateRsa(int padding);

  Encryptor() = default;
  virtual ~Encryptor() = default;
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  // Encrypts |input| of |input_length| bytes into |output| of |capacity| bytes with the public key; returns the bytes written.
  virtual size_t Encrypt(const uint8_t* input, size_t input_length, uint8_t* output, size_t capacity) = 0;
  // Decrypts with the private key; returns the bytes written, 0 on failure.
  virtual size_t Decrypt(const uint8_t* input, size_t input_length, uint8_t* output, size_t capacity) = 0;
  // Replaces the key pair used by the next operation with |pair|.
  virtual void SetKey(std::shared_ptr<AsymmetricKeyPair> pair) = 0;
};

// An ECDH agreement between an own pair (private key) and a peer pair (public key).
class SharedSecret {
 public:
  // Makes the agreement for |algorithm| (1, ECDH, only) between |own| and |peer|.
  static std::shared_ptr<SharedSecret> Create(int algorithm, std::shared_ptr<AsymmetricKeyPair> own,
                                              std::shared_ptr<AsymmetricKeyPair> peer);

  SharedSecret() = default;
  virtual ~SharedSecret() = default;
  SharedSecret(const SharedSecret&) = delete;
  SharedSecret& operator=(const SharedSecret&) = delete;

  // Writes the big-endian X coordinate of the shared point, cut to |capacity|, to |output|;
  // returns the bytes written, 0 on failure (for instance keys on different curves).
  virtual size_t GenerateSecret(uint8_t* output, size_t capacity) = 0;
};

// The raw uncompressed X9.62 point of the EC key in Base64 SubjectPublicKeyInfo |der_text|; empty on failure.
std::string ECCPublicKeyDerToAsn(std::string_view der_text);
// The Base64 SubjectPublicKeyInfo text of the raw point |ansi| (curve chosen by its length); empty on failure.
std::string ECCPublicKeyAsnToDer(std::string_view ansi);

}  // namespace quaro::utils::crypto::internal
