/*
 * Turns session text into sealed Base64 and back, with one stored key as the only state between
 * calls. A key comes from initSymmetricEncrypt() or setKey() and has to be in place before
 * encryptByRSAPublicKey(), which hands it to the server in wrapped form. Both GCM directions go
 * through run(), which does the cipher work on raw bytes, while base64() and unbase64() convert at
 * the edges. Failures come back as an empty string, not as an exception. No lock guards the key.
 */
#pragma once
// A client-side CryptoHandler for tests and benchmarks: AES-256-GCM with a 32-character IV, the
// 7-byte additional data shared with the chat test server, and Base64 cipher text, as the
// client's crypto adapter speaks it. Without a key both GCM operations pass their input through.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "protocol/CryptoHandler.h"

namespace tenvik::protocol::test {

// The array holds 8 bytes with its terminating zero; run() passes the length 7 as a literal, so a
// text of another length needs that number changed too.
inline constexpr char kTestGcmAad[] = "TNVK-v1";  // 7 bytes, the test server's default

class GcmCryptoHandler : public CryptoHandler {
 public:
  GcmCryptoHandler() = default;
  GcmCryptoHandler(const GcmCryptoHandler&) = delete;
  GcmCryptoHandler& operator=(const GcmCryptoHandler&) = delete;
  virtual ~GcmCryptoHandler() = default;

  // Makes a fresh random 32-byte key for type 3; other types leave no key.
  bool initSymmetricEncrypt(int encryptType) override {
    // Cleared first, so a switch to another type drops the earlier key and the GCM calls pass text
    // through again.
    key_.clear();
    if (encryptType != 3) return true;
    key_.resize(32);
    return RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32) == 1;
  }
  bool unInitSymmetricEncrypt() override {
    key_.clear();
    return true;
  }
  // Uses `key` (32 bytes) as the session key.
  void setKey(const std::string& key) { key_ = key; }
  // A reference to the live member: a later init, un-init or setKey() changes what the caller
  // sees.
  const std::string& key() const { return key_; }

  std::string symmetricGCMEncrypt(const std::string& plain, std::string& tag,
                                  std::string& iv) override {
    // In pass-through `tag` and `iv` keep whatever the caller had in them.
    if (key_.empty()) return plain;
    iv = randomIv();
    std::string cipher(plain.size(), '\0');
    unsigned char tagBytes[16];
    // An empty plain text also yields an empty result; `tag` tells the two apart, being written
    // only on success.
    if (!run(true, iv, plain, cipher, tagBytes)) return {};
    tag.assign(reinterpret_cast<char*>(tagBytes), 16);
    return base64(cipher);
  }

  std::string symmetricGCMDecrypt(const std::string& cipher, const std::string& tag,
                                  const std::string& iv) override {
    if (key_.empty()) return cipher;
    std::string bytes;
    // The IV may have any length but zero, since run() sets the cipher's IV length from it.
    if (tag.size() != 16 || iv.empty() || !unbase64(cipher, bytes)) return {};
    std::string plain(bytes.size(), '\0');
    unsigned char tagBytes[16];
    std::copy(tag.begin(), tag.end(), tagBytes);
    // The bytes in `plain` are already decrypted when the tag check fails; they are dropped here,
    // so unauthenticated text never reaches the caller.
    if (!run(false, iv, bytes, plain, tagBytes)) return {};
    return plain;
  }

  // The session key under the server's RSA `publicKey` (PEM, PKCS#1 v1.5 padding), Base64.
  std::string encryptByRSAPublicKey(const std::string& publicKey) override {
    if (key_.empty() || publicKey.empty()) return {};
    // The BIO reads `publicKey` in place, without a copy.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKey.data(), static_cast<int>(publicKey.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!pkey) return {};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    // With a null output the encrypt call only reports the largest size it may need; for a
    // 2048-bit key that is 256 bytes, which become 344 Base64 characters.
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length,
                         reinterpret_cast<const unsigned char*>(key_.data()), key_.size()) != 1) {
      return {};
    }
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(key_.data()), key_.size()) != 1) {
      return {};
    }
    out.resize(length);
    return base64(out);
  }

 private:
  static std::string randomIv() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678";
    unsigned char random[32];
    RAND_bytes(random, sizeof random);
    std::string iv(32, '\0');
    // `sizeof` counts the terminating zero, so one is taken off to keep it out of the IV: 61
    // characters remain, and a random byte of 200 gives index 17, 'R'.
    for (int i = 0; i < 32; ++i) iv[i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
    return iv;
  }

  // Encrypts or decrypts `in` into `out`, which must already have the size of `in`, as GCM output
  // is as long as its input. `tag` is 16 bytes, written when encrypting and read when decrypting.
  bool run(bool encrypt, const std::string& iv, const std::string& in, std::string& out,
           unsigned char* tag) const {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    int length = 0;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    // The order matters: the cipher is chosen first, then the IV length (GCM's default is 12
    // bytes, not 32), and only then are key and IV given. The update with a null output feeds the
    // additional data, which must precede the text.
    if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key, ivBytes) != 1 ||
        update(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kTestGcmAad),
               7) != 1 ||
        update(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) !=
            1) {
      return false;
    }
    // The tag exists only after the final step, which adds no bytes of its own in GCM.
    if (encrypt) {
      return EVP_EncryptFinal_ex(ctx.get(), nullptr, &length) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    // The expected tag goes in before the final step, because that step compares it and fails on a
    // mismatch.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), nullptr, &length) == 1;
  }

  static std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes: 16 bytes give 4 * 6 = 24.
    // EVP_EncodeBlock also writes a zero after them, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
  }

  static bool unbase64(const std::string& text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    out.assign(3 * text.size() / 4, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TQ=="
    // decodes to 3 bytes, less 2 for the padding, leaving 1.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return true;
  }

  // Empty means no session key. Otherwise it must hold 32 bytes: run() passes a bare pointer, and
  // AES-256 reads 32 bytes whatever the string's size.
  std::string key_;
};

}  // namespace tenvik::protocol::test
