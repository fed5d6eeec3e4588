/*
 * Builds a small certificate hierarchy in memory with OpenSSL: the constructor makes a root and an
 * intermediate signed by it, and issue() signs leaves with either one. makeCertificate() assembles
 * and signs each certificate, and describe() turns it into the PEM and DER strings that callers
 * receive. The CA keys and certificates stay owned by the object for later issuing, while a leaf's
 * OpenSSL objects are freed once described. Steps that fail in check() throw std::runtime_error.
 */
#include "tests/support/TestHttpPki.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tenvik::test {
namespace {

// Shared by all TestHttpPki objects and selfSigned(), so serial numbers do not repeat within the
// process.
std::atomic<long> gSerial{1000};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The caller owns the returned key.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values are worked out from these two certificates: "hash" needs the subject's public
  // key, "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for |key| named |commonName|, signed by |issuerKey| as |issuer| (or by
// itself when |issuer| is null).
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      bool isCa, const std::string& subjectAltName) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), gSerial++);
  // Valid from an hour ago, which tolerates clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The issuer name must match the signer's subject for a verifier to link the two.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // Only CA certificates may sign others; leaves are limited to authenticating a server.
  if (isCa) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // This must follow X509_set_pubkey, as it hashes that key, and a CA needs it before it issues,
  // because the next line copies the issuer's identifier.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (!subjectAltName.empty()) addExtension(cert, signer, NID_subject_alt_name, subjectAltName);
  // A null |issuerKey| means self-signed, so the certificate's own key signs. Anything altered
  // after this would invalidate the signature.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The BIO owns |data|, so copy it before the BIO is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string certDer(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int len = i2d_X509(cert, &der);
  check(len > 0, "DER encoding");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return bytes;
}

TestCertificate describe(X509* cert, EVP_PKEY* key, const std::string& chain) {
  TestCertificate out;
  out.certPem = certPem(cert);
  out.keyPem = keyPem(key);
  out.certDer = certDer(cert);
  // The certificate itself comes first, then its issuers, which is the order a TLS server sends
  // them in.
  out.chainPem = out.certPem + chain;
  return out;
}

std::string commonNameFor(const std::string& subjectAltName) {
  auto colon = subjectAltName.find(':');
  return colon == std::string::npos ? subjectAltName : subjectAltName.substr(colon + 1);
}

}  // namespace

TestHttpPki::TestHttpPki() {
  rootKey_.reset(newKey());
  // The root has to exist before the intermediate, which takes its issuer name, key identifier and
  // signature from it.
  rootCert_.reset(makeCertificate(rootKey_.get(), "Tenvik Test Root CA", nullptr, nullptr, true, ""));
  intermediateKey_.reset(newKey());
  intermediateCert_.reset(makeCertificate(intermediateKey_.get(), "Tenvik Test Intermediate CA",
                                          rootCert_.get(), rootKey_.get(), true, ""));
  root_ = describe(rootCert_.get(), rootKey_.get(), "");
  intermediate_ = describe(intermediateCert_.get(), intermediateKey_.get(), "");
}

TestHttpPki::~TestHttpPki() = default;

TestCertificate TestHttpPki::issue(const std::string& subjectAltName, bool byIntermediate) const {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(newKey());
  // Certificate and key must be picked as a pair, or the signature would not verify against the
  // named issuer.
  X509* issuer = byIntermediate ? intermediateCert_.get() : rootCert_.get();
  EVP_PKEY* issuerKey = byIntermediate ? intermediateKey_.get() : rootKey_.get();
  std::unique_ptr<X509, CertDeleter> cert(
      makeCertificate(key.get(), commonNameFor(subjectAltName), issuer, issuerKey, false, subjectAltName));
  // The root is left out of the chain, since a client has to hold it already as its trust anchor.
  return describe(cert.get(), key.get(), byIntermediate ? intermediate_.certPem : "");
}

TestCertificate TestHttpPki::selfSigned(const std::string& subjectAltName) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(newKey());
  // Without an issuer the leaf names and signs itself, so neither CA of any TestHttpPki vouches
  // for it.
  std::unique_ptr<X509, CertDeleter> cert(
      makeCertificate(key.get(), commonNameFor(subjectAltName), nullptr, nullptr, false, subjectAltName));
  return describe(cert.get(), key.get(), "");
}

bool writeTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace tenvik::test
