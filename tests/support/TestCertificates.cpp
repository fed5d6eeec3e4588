/*
 * Builds X.509 certificates with OpenSSL from a CertificateSpec: self-signed roots and leaves, and
 * certificates signed by a TestCa. Each gets its key from NewKey(), is assembled and signed in
 * MakeCertificate(), and is then turned into PEM text. A TestCa also keeps its raw key and
 * certificate, because issuing needs them, while what Issue() makes survives only as PEM. Failed
 * steps that go through Check() surface as std::runtime_error.
 */
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <stdexcept>

#include "tests/support/OpenSslTool.h"

namespace xq::test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The caller owns the returned key and must free it or hand it to a TestCa.
EVP_PKEY* NewKey(bool rsa) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // |data| points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies both certificates: "hash" reads the subject's public key, and "keyid"
  // reads the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Makes a certificate for |spec| with |key|, signed by |issuer_key| under |issuer| (itself when null).
X509* MakeCertificate(const CertificateSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // One counter for the whole process keeps serial numbers distinct under an issuer, also when
  // several threads issue. The first certificate gets 1000.
  static std::atomic<long> serial{1000};
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Days become seconds relative to now, so -30 gives -2592000, and a negative not_after_days
  // makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.not_before_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.not_after_days) * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("XQ Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // A verifier finds the issuer by name, so this must equal the signer's subject; a self-signed
  // certificate repeats its own.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  AddExtension(cert, signer, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert, signer, NID_key_usage,
               spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // Hashes the public key set above, which must therefore come first. Certificates issued under
  // this one refer to this identifier.
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  // With "always", the extension fails if the issuer has no key identifier to copy.
  if (issuer) AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (!spec.is_ca) AddExtension(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string alt;
  for (const auto& dns : spec.dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip_addresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  if (!alt.empty()) AddExtension(cert, signer, NID_subject_alt_name, alt);
  // Signing comes last, since the signature covers all the fields and extensions above.
  Check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

CertificateSpec LocalhostSpec() {
  CertificateSpec spec;
  spec.common_name = "localhost";
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  return spec;
}

}  // namespace

std::string TestCertificate::WriteTo(const std::string& folder, const std::string& stem) const {
  const std::string cert_path = folder + "/" + stem + ".crt";
  // The key is written only when writing the certificate succeeded.
  Check(WriteFile(cert_path, cert_pem) && WriteFile(folder + "/" + stem + ".key", key_pem), "write");
  return cert_path;
}

TestCa::TestCa(const std::string& common_name) {
  CertificateSpec spec;
  spec.common_name = common_name;
  spec.is_ca = true;
  spec.not_after_days = 365;
  key_ = NewKey(false);
  // A null issuer together with the CA's own key makes the root sign itself.
  cert_ = MakeCertificate(spec, key_, nullptr, key_);
  self_ = {CertPem(cert_), KeyPem(key_)};
}

// Takes ownership of |key| and |cert|, which the destructor frees.
TestCa::TestCa(TestCertificate self, EVP_PKEY* key, X509* cert) : self_(std::move(self)), key_(key), cert_(cert) {}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

TestCa::TestCa(TestCa&& other) noexcept : self_(std::move(other.self_)), key_(other.key_), cert_(other.cert_) {
  // Both objects would otherwise free the same key and certificate; freeing null does nothing. The
  // moved-from CA can no longer issue.
  other.key_ = nullptr;
  other.cert_ = nullptr;
}

TestCa& TestCa::operator=(TestCa&& other) noexcept {
  // After the swap |other| holds this object's former key and certificate and frees them when it
  // is destroyed.
  std::swap(self_, other.self_);
  std::swap(key_, other.key_);
  std::swap(cert_, other.cert_);
  return *this;
}

TestCertificate TestCa::Issue(const CertificateSpec& spec) const {
  EVP_PKEY* key = NewKey(spec.rsa_key);
  X509* cert = MakeCertificate(spec, key, cert_, key_);
  TestCertificate result{CertPem(cert), KeyPem(key)};
  // The PEM strings are copies, so the OpenSSL objects can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

TestCa TestCa::IssueIntermediate(const std::string& common_name) const {
  CertificateSpec spec;
  spec.common_name = common_name;
  spec.is_ca = true;
  spec.not_after_days = 365;
  EVP_PKEY* key = NewKey(false);
  X509* cert = MakeCertificate(spec, key, cert_, key_);
  // Nothing is freed here, because the new TestCa takes over |key| and |cert|.
  return TestCa(TestCertificate{CertPem(cert), KeyPem(key)}, key, cert);
}

TestCertificate TestCa::Localhost() const { return Issue(LocalhostSpec()); }

TestCertificate TestCa::ExpiredLocalhost() const {
  CertificateSpec spec = LocalhostSpec();
  // The validity ran from 30 days ago until yesterday, so only the dates are wrong, not the names.
  spec.not_before_days = -30;
  spec.not_after_days = -1;
  return Issue(spec);
}

TestCertificate TestCa::WrongName() const {
  CertificateSpec spec;
  spec.common_name = "wrong.example";
  spec.dns_names = {"wrong.example"};
  return Issue(spec);
}

TestCertificate TestCa::Wildcard(const std::string& domain) const {
  CertificateSpec spec;
  // For "example.com" this is "*.example.com", which does not cover "example.com" itself.
  spec.common_name = "*." + domain;
  spec.dns_names = {"*." + domain};
  return Issue(spec);
}

TestCertificate SelfSigned(const CertificateSpec& spec) {
  EVP_PKEY* key = NewKey(spec.rsa_key);
  X509* cert = MakeCertificate(spec, key, nullptr, key);
  TestCertificate result{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

int OpensslVerifyCode(const std::string& output) {
  // Looks for "error ", digits and " at ": in "error 10 at 0 depth" the digits start 6 characters
  // in and give 10. Other uses of the word are passed over, and a code found here takes precedence
  // over any ": OK".
  for (size_t at = output.find("error "); at != std::string::npos; at = output.find("error ", at + 1)) {
    size_t end = at + 6;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
    if (end > at + 6 && output.compare(end, 4, " at ") == 0) return std::stoi(output.substr(at + 6, end - at - 6));
  }
  return output.find(": OK") != std::string::npos ? 0 : -1;
}

}  // namespace xq::test
