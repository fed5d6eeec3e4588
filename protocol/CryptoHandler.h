#pragma once
// The payload cipher the protocol calls: session-key set-up, AES-GCM of frame payloads and the
// RSA wrapping of the session key for the login frame. Implemented by the client's crypto
// adapter. While no key is active the GCM operations return their input unchanged.
#include <string>

namespace tenvik::protocol {

class CryptoHandler {
 public:
  // Drops any session key and makes a fresh one for `encryptType`; true on success.
  virtual bool initSymmetricEncrypt(int encryptType) {
    (void)encryptType;
    return true;
  }
  // Forgets the session key.
  virtual bool unInitSymmetricEncrypt() { return true; }
  // CBC encryption of `plain` with the session key.
  virtual std::string symmetricEncrypt(const std::string& plain) {
    (void)plain;
    return {};
  }
  // CBC decryption of `cipher` with the session key.
  virtual std::string symmetricDecrypt(const std::string& cipher) { return cipher; }
  // Encrypts `plain`, filling `tag` and `iv`; without a key returns `plain` and leaves both empty.
  virtual std::string symmetricGCMEncrypt(const std::string& plain, std::string& tag,
                                          std::string& iv) {
    (void)tag;
    (void)iv;
    return plain;
  }
  // Decrypts `cipher` checked against `tag` under `iv`; empty on failure; without a key
  // returns `cipher` unchanged.
  virtual std::string symmetricGCMDecrypt(const std::string& cipher, const std::string& tag,
                                          const std::string& iv) {
    (void)tag;
    (void)iv;
    return cipher;
  }
  // The session key wrapped with the server's RSA `publicKey` (PEM), as text; empty on failure.
  virtual std::string encryptByRSAPublicKey(const std::string& publicKey) {
    (void)publicKey;
    return {};
  }

 protected:
  // Never deleted through this interface: its owner holds the implementation.
  ~CryptoHandler() = default;
};

}  // namespace tenvik::protocol
