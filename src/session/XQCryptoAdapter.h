#pragma once
// The client's payload cipher for the chat protocol: makes a fresh session key for each login,
// wraps it with the server's RSA public key, and encrypts and decrypts every frame payload with
// AES-256-GCM (32-character IV, fixed 7-byte additional data shared with the server). The core
// client makes one and installs it in the session's protocol client.
#include <memory>
#include <mutex>
#include <string>

#include "foundation/XQEncryptUtils.h"
#include "protocol/CryptoHandler.h"

namespace tenvik::test {
class XQCryptoAdapterPeer;
}

namespace tenvik {

class XQCryptoAdapter : public protocol::CryptoHandler {
 public:
  // The additional authenticated data of every GCM payload; the server uses the same bytes.
  static constexpr char kGcmAad[] = "TNVK-v1";
  static constexpr size_t kGcmAadLength = 7;
  static constexpr size_t kIvLength = 32;
  static constexpr size_t kTagLength = 16;

  XQCryptoAdapter();
  XQCryptoAdapter(const XQCryptoAdapter&) = delete;
  XQCryptoAdapter& operator=(const XQCryptoAdapter&) = delete;
  virtual ~XQCryptoAdapter();

  // Drops any key and makes a fresh one for `encryptType` (1: 16 bytes, 2 and 3: 32 bytes);
  // other types keep no key. The cipher's answer, true for other types.
  bool initSymmetricEncrypt(int encryptType) override;
  // Drops the key and returns to type 0.
  bool unInitSymmetricEncrypt() override;
  // AES-CBC of `plain` with the session key as Base64; empty without a key or on failure.
  std::string symmetricEncrypt(const std::string& plain) override;
  // Plain bytes of the Base64 AES-CBC text `cipher`; `cipher` itself at type 0; empty on failure.
  std::string symmetricDecrypt(const std::string& cipher) override;
  // AES-256-GCM of `plain` as Base64, with its raw 16-byte `tag` and fresh 32-character `iv`;
  // `plain` unchanged (tag and IV untouched) unless the type is 3; empty on failure.
  std::string symmetricGCMEncrypt(const std::string& plain, std::string& tag,
                                  std::string& iv) override;
  // Plain bytes of the Base64 text `cipher` checked against `tag` under `iv`; `cipher`
  // unchanged unless the type is 3; empty on failure or for an empty plain text.
  std::string symmetricGCMDecrypt(const std::string& cipher, const std::string& tag,
                                  const std::string& iv) override;
  // The session key under the PEM public key `publicKey`, as Base64; empty without a key.
  std::string encryptByRSAPublicKey(const std::string& publicKey) override;

 private:
  friend class tenvik::test::XQCryptoAdapterPeer;

  // A fresh IV of 32 letters and digits drawn from the CSPRNG.
  static std::string makeIv();

  // The key and type as one consistent pair; empty key for a type without a GCM key.
  struct KeyState {
    int type = 0;
    std::string key;
    ~KeyState();
  };
  KeyState snapshot() const;
  bool unInitLocked();

  // A login on the receiving thread re-makes the key while sending threads encrypt frames: the
  // key, its length, the type and the CBC cipher change only under this lock, and a frame is
  // encrypted with a copy taken under it, so it sees one whole key.
  mutable std::mutex lock_;
  std::unique_ptr<XQEncryptUtils> cipher_;
  std::string key_;
  int keyLength_ = 0;
  int type_ = 0;
};

}  // namespace tenvik
