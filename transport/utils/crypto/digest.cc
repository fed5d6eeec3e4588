/*
 * Computes plain digests and HMACs through OpenSSL behind one object that holds either a digest
 * context or a MAC context. Digest::Create resolves the selector and refuses bad arguments, then
 * the constructor ends in Reset, so a new object accepts data at once. Update feeds whichever
 * context exists, and Final closes the computation and keeps its result. Another computation on
 * the same object needs Reset first.
 */
#include "transport/utils/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace quaro::utils::crypto::internal {
namespace {

class DigestGeneric final : public Digest {
 public:
  DigestGeneric(const DigestAlgorithm& row, bool hmac, const uint8_t* key, size_t key_length)
      : md_(row.evp()), hmac_(hmac), digest_length_(row.digest_length), block_size_(row.block_size) {
    // The key is copied because each Reset keys a new MAC context from it, long after the caller's
    // buffer may be gone.
    if (hmac_) key_.assign(reinterpret_cast<const char*>(key), key_length);
    Reset();
  }

  ~DigestGeneric() override {
    Free();
    // Wiped by hand, since destroying a std::string leaves its bytes in the released memory.
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  void Reset() override {
    // Also runs from the constructor, where the null member defaults make it a no-op.
    Free();
    finished_ = false;
    if (hmac_) {
      mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
      mac_ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md_)), 0),
          OSSL_PARAM_construct_end()};
      // A non-null key pointer even for an empty key, so the library takes it as "key of length 0".
      static const uint8_t kEmpty = 0;
      const auto* key = key_.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(key_.data());
      if (mac_ctx_ && EVP_MAC_init(mac_ctx_, key, key_.size(), params) != 1) {
        EVP_MAC_CTX_free(mac_ctx_);
        mac_ctx_ = nullptr;
      }
    } else {
      md_ctx_ = EVP_MD_CTX_new();
      if (md_ctx_ && EVP_DigestInit_ex(md_ctx_, md_, nullptr) != 1) {
        EVP_MD_CTX_free(md_ctx_);
        md_ctx_ = nullptr;
      }
    }
  }

  void Update(const uint8_t* data, size_t length) override {
    if (finished_ || data == nullptr || length == 0) return;
    if (md_ctx_) {
      EVP_DigestUpdate(md_ctx_, data, length);
    } else if (mac_ctx_) {
      EVP_MAC_update(mac_ctx_, data, length);
    }
  }

  void Final(uint8_t* output) override {
    if (output == nullptr) return;
    if (!finished_) {
      // The result is kept in last_ because an OpenSSL context can be finalised only once per
      // initialisation; later calls just copy it out.
      std::memset(last_, 0, sizeof(last_));
      if (md_ctx_) {
        EVP_DigestFinal_ex(md_ctx_, last_, nullptr);
      } else if (mac_ctx_) {
        size_t written = 0;
        EVP_MAC_final(mac_ctx_, last_, &written, sizeof(last_));
      }
      finished_ = true;
    }
    std::memcpy(output, last_, digest_length_);
  }

  size_t DigestLength() const override { return digest_length_; }
  size_t BlockSize() const override { return block_size_; }

 private:
  // OpenSSL's free functions accept null, so this works in either mode; nulling the pointers
  // prevents a second free.
  void Free() {
    EVP_MD_CTX_free(md_ctx_);
    md_ctx_ = nullptr;
    EVP_MAC_CTX_free(mac_ctx_);
    mac_ctx_ = nullptr;
    EVP_MAC_free(mac_);
    mac_ = nullptr;
  }

  const EVP_MD* md_;
  bool hmac_;
  size_t digest_length_;
  size_t block_size_;
  std::string key_;
  EVP_MD_CTX* md_ctx_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* mac_ctx_ = nullptr;
  bool finished_ = false;
  // EVP_MAX_MD_SIZE is 64, enough for SHA-512, the longest digest in the table.
  uint8_t last_[EVP_MAX_MD_SIZE] = {};
};

}  // namespace

std::shared_ptr<Digest> Digest::Create(DIGEST_ALGORITHM alg, bool hmac, const uint8_t* key, size_t key_length) {
  const DigestAlgorithm* row = DigestRowOf(alg);
  // Checked here because the constructor cannot report failure. An HMAC key of length 0 still
  // needs a non-null pointer.
  if (row == nullptr || row->evp() == nullptr || (hmac && key == nullptr)) return nullptr;
  return std::make_shared<DigestGeneric>(*row, hmac, key, key_length);
}

}  // namespace quaro::utils::crypto::internal
