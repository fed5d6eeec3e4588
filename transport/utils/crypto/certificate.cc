/*
 * Wraps one OpenSSL X509 in a shared object that names its issuer, checks host names and SHA-256
 * signatures and returns the DER form. The factories read a PEM file, PEM text or DER bytes, and
 * pass the parsed X509 to Wrap, which takes ownership. Input that does not parse gives null, so
 * the methods can rely on a certificate being present.
 */
#include "transport/utils/crypto/certificate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>

#include "transport/utils/crypto/hostname_validation.h"

namespace quaro::utils::crypto::internal {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

class CertificateGeneric final : public Certificate {
 public:
  explicit CertificateGeneric(X509* x509) : x509_(x509) {}

  std::string IssuerName() const override {
    X509_NAME* issuer = X509_get_issuer_name(x509_.get());
    if (issuer == nullptr) return {};
    // With a null buffer OpenSSL allocates the line, which is freed after the copy.
    char* line = X509_NAME_oneline(issuer, nullptr, 0);
    if (line == nullptr) return {};
    std::string name(line);
    OPENSSL_free(line);
    return name;
  }

  bool VerifyHost(std::string_view host) const override { return validate_hostname(host, x509_.get()) == MatchFound; }

  bool VerifySignature(std::string_view data, std::string_view signature) const override {
    if (data.empty() || signature.empty()) return false;
    // Borrowed from the certificate, so it is not freed here, unlike the context.
    EVP_PKEY* key = X509_get0_pubkey(x509_.get());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Results are compared with 1 because OpenSSL may signal errors with negative values, which
    // would count as true.
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  std::vector<uint8_t> Export() const override {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x509_.get(), &der);
    if (n <= 0) return {};
    std::vector<uint8_t> bytes(der, der + n);
    OPENSSL_free(der);
    return bytes;
  }

  // The certificate keeps ownership; the pointer must not outlive it.
  X509* Get() const override { return x509_.get(); }

 private:
  std::unique_ptr<X509, X509Free> x509_;
};

std::shared_ptr<Certificate> Wrap(X509* x509) {
  if (x509 == nullptr) return nullptr;
  return std::make_shared<CertificateGeneric>(x509);
}

}  // namespace

std::shared_ptr<Certificate> Certificate::CreateFromFile(const std::string& path) {
  if (path.empty()) return nullptr;
  // The "e" closes the descriptor on exec, so child programs do not inherit it.
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return nullptr;
  // BIO_NOCLOSE leaves the file to fclose, which runs after the BIO using it is gone.
  BioPtr bio(BIO_new_fp(file, BIO_NOCLOSE));
  X509* x509 = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  bio.reset();
  std::fclose(file);
  return Wrap(x509);
}

std::shared_ptr<Certificate> Certificate::CreateFromPemContent(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, and a negative one would mean a NUL-terminated string.
  if (pem.empty() || pem.size() > INT_MAX) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Wrap(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::shared_ptr<Certificate> Certificate::CreateFromData(const uint8_t* data, size_t length) {
  // A DER certificate starts with the SEQUENCE tag 0x30, so a leading zero byte is turned away
  // before parsing.
  if (data == nullptr || length == 0 || data[0] == 0 || length > LONG_MAX) return nullptr;
  const unsigned char* p = data;
  return Wrap(d2i_X509(nullptr, &p, static_cast<long>(length)));
}

}  // namespace quaro::utils::crypto::internal
