// Certificates made at test time for TLS and trust tests: a test root CA that issues
// intermediates and leaf certificates (localhost and 127.0.0.1, expired, wrong name, wildcard,
// self-signed), each with its private key as PEM, and writers of the PEM files that
// `openssl s_server`, `openssl verify` and our loopback TLS servers read.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace xq::test {

// What a certificate should say. Validity is given in days relative to now.
struct CertificateSpec {
  std::string common_name;
  std::vector<std::string> dns_names;     // subject alternative DNS names
  std::vector<std::string> ip_addresses;  // subject alternative IP addresses ("127.0.0.1", "::1")
  int not_before_days = -1;
  int not_after_days = 30;
  bool is_ca = false;
  bool rsa_key = false;  // RSA-2048 instead of the default (and faster) P-256 key
};

// A certificate and its private key, both PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;

  // Writes <stem>.crt and <stem>.key into |folder|; returns the certificate path.
  std::string WriteTo(const std::string& folder, const std::string& stem) const;
};

// A certificate authority that signs what it issues; a default one is a self-signed root.
class TestCa {
 public:
  // A self-signed root CA named |common_name|.
  explicit TestCa(const std::string& common_name = "XQ Test Root CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  // This CA's own certificate and key.
  const TestCertificate& certificate() const { return self_; }
  // A certificate for |spec| signed by this CA.
  TestCertificate Issue(const CertificateSpec& spec) const;
  // An intermediate CA named |common_name| signed by this CA.
  TestCa IssueIntermediate(const std::string& common_name) const;

  // Server certificate for "localhost" and 127.0.0.1 (valid now).
  TestCertificate Localhost() const;
  // Same names, but its validity ended yesterday.
  TestCertificate ExpiredLocalhost() const;
  // Valid now, for "wrong.example" only.
  TestCertificate WrongName() const;
  // Valid now, for "*.<domain>".
  TestCertificate Wildcard(const std::string& domain) const;

 private:
  TestCa(TestCertificate self, EVP_PKEY* key, X509* cert);

  TestCertificate self_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// A self-signed (not CA-issued) leaf for |spec|.
TestCertificate SelfSigned(const CertificateSpec& spec);

// Parses the verification code out of `openssl verify` output ("error 10 at 0 depth ..."); 0
// when it reports OK, -1 when neither appears.
int OpensslVerifyCode(const std::string& output);

}  // namespace xq::test
