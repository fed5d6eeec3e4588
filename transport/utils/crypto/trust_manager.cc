/*
 * Checks a certificate chain against a fixed set of roots using the library's X.509 verifier.
 * CreateFromCerts parses the PEM texts into a chain, and Evaluate builds a new verification
 * context from it on each call. Evaluate leaves its outcome in two fields, which Ran and Error
 * report afterwards.
 */
#include "transport/utils/crypto/trust_manager.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "transport/utils/crypto/root_certificates.h"
#include "transport/utils/crypto/verify_error.h"

namespace quaro::utils::crypto::internal {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Drops one reference per element along with the stack, which is why Push takes one for each
// certificate it adds.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Stack = std::unique_ptr<STACK_OF(X509), StackFree>;

bool IsSelfSigned(X509* x509) {
  X509_check_purpose(x509, -1, 0);  // computes the extension flags
  return (X509_get_extension_flags(x509) & EXFLAG_SS) != 0;
}

// Adds a fresh reference to |x509| to |stack|.
bool Push(STACK_OF(X509) * stack, X509* x509) {
  if (!X509_up_ref(x509)) return false;
  if (sk_X509_push(stack, x509) <= 0) {
    // The stack did not take the certificate, so the reference just added is given back.
    X509_free(x509);
    return false;
  }
  return true;
}

class TrustManagerGeneric final : public TrustManager {
 public:
  explicit TrustManagerGeneric(std::vector<std::shared_ptr<Certificate>> chain) : chain_(std::move(chain)) {}

  bool Evaluate() override {
    // Cleared first, so each early return below reads as not run. error_ keeps its earlier value
    // then, so Error describes this call only when Ran is true.
    ran_ = false;
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    Stack trusted(sk_X509_new_null());
    Stack untrusted(sk_X509_new_null());
    if (!store || !ctx || !trusted || !untrusted || chain_.empty()) return false;
    // Starts at 1 because the leaf at index 0 is passed separately as the certificate to verify.
    for (size_t i = 1; i < chain_.size(); ++i) {
      if (!IsSelfSigned(chain_[i]->Get()) && !Push(untrusted.get(), chain_[i]->Get())) return false;
    }
    for (const char* pem : {OnPremisesRootCA(), DigiCertGlobalRootCA(), GoDaddyRootG2(),
                            AAACertificateServicesRootCA(), DigiCertGlobalRootG2(), GlobalSignRootCAR3()}) {
      auto root = Certificate::CreateFromPemContent(pem);
      // A root that does not parse is skipped and the others still count; failing to add a parsed
      // one ends the evaluation.
      if (root && !Push(trusted.get(), root->Get())) return false;
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), chain_.front()->Get(), untrusted.get()) != 1) return false;
    // Issuers count as trusted only from this stack; the store stays empty. The context borrows
    // the stack without taking ownership.
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());
    const int verified = X509_verify_cert(ctx.get());
    ran_ = true;
    error_ = VerifyResultCode(X509_STORE_CTX_get_error(ctx.get()));
    // A failed verification always carries a code.
    if (verified != 1 && error_ == 0) error_ = 1;
    // Only 1 is success; the verifier can also return a negative value for an internal error.
    return verified == 1;
  }

  int32_t Error() const override { return error_; }
  bool Ran() const override { return ran_; }

 private:
  std::vector<std::shared_ptr<Certificate>> chain_;
  int32_t error_ = 0;
  bool ran_ = false;
};

}  // namespace

std::shared_ptr<TrustManager> TrustManager::CreateFromCerts(const std::vector<std::string>& pems,
                                                            const std::string& /*host*/) {
  if (pems.empty()) return nullptr;
  std::vector<std::shared_ptr<Certificate>> chain;
  for (const std::string& pem : pems) {
    auto certificate = Certificate::CreateFromPemContent(pem);
    // One unreadable text rejects the whole chain, so positions in the chain match those in the
    // input.
    if (!certificate) return nullptr;
    chain.push_back(std::move(certificate));
  }
  return std::make_shared<TrustManagerGeneric>(std::move(chain));
}

}  // namespace quaro::utils::crypto::internal
