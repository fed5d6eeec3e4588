// A proof source for tests: signs ProofSignedContent with a certificate's private key (PEM) made
// at test time, and answers at once or when the test releases the held answers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvt/crypto/proof_source.h"
#include "kvt/crypto/proof_verifier.h"

namespace quaro::kvt::test {

// Returns the SHA-256 signature of |content| under the PEM private key |key_pem|; empty on failure.
inline std::string SignWithPemKey(const std::string& key_pem, const std::string& content) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return std::string();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  size_t length = 0;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(content.data()), content.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(signature.data()), &length,
                       reinterpret_cast<const uint8_t*>(content.data()), content.size()) == 1) {
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

class TestProofSource : public ProofSource {
 public:
  // Signs with |key_pem| and answers with |chain| (PEM texts, leaf first).
  TestProofSource(std::vector<std::string> chain, std::string key_pem)
      : chain_(std::make_shared<const CertChain>(std::move(chain))), key_pem_(std::move(key_pem)) {}

  void GetProof(const NetworkAddress& /*server_address*/, const std::string& hostname, const std::string& server_config,
                const std::string& client_hello, std::unique_ptr<Callback> callback) override {
    ++requests_;
    last_hostname_ = hostname;
    std::string signature = SignWithPemKey(key_pem_, ProofSignedContent(client_hello, server_config));
    if (corrupt_signature_ && !signature.empty()) signature[signature.size() / 2] ^= 0x01;
    if (hold_answers_) {
      held_.emplace_back(std::move(callback), std::move(signature));
      return;
    }
    callback->OnProofGot(!fail_, chain_, signature);
  }

  // Answers every held request.
  void ReleaseHeld() {
    auto held = std::move(held_);
    for (auto& [callback, signature] : held) callback->OnProofGot(!fail_, chain_, signature);
  }

  void set_hold_answers(bool hold) { hold_answers_ = hold; }
  void set_fail(bool fail) { fail_ = fail; }
  void set_corrupt_signature(bool corrupt) { corrupt_signature_ = corrupt; }
  int requests() const { return requests_; }
  const std::string& last_hostname() const { return last_hostname_; }
  const std::shared_ptr<const CertChain>& chain() const { return chain_; }

 private:
  std::shared_ptr<const CertChain> chain_;
  std::string key_pem_;
  bool hold_answers_ = false;
  bool fail_ = false;
  bool corrupt_signature_ = false;
  int requests_ = 0;
  std::string last_hostname_;
  std::vector<std::pair<std::unique_ptr<Callback>, std::string>> held_;
};

}  // namespace quaro::kvt::test
