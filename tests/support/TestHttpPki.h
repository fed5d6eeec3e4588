#pragma once
// Certificates made at test time for the loopback HTTPS server: a root CA, an intermediate CA
// under it, and leaf certificates for a host name or an IPv4 address. Used by the REST tests to
// check host-name verification, system-style trust and the pinned-certificate folder.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tenvik::test {

// One certificate with its private key, in PEM, plus the certificate in DER.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;
  std::string certDer;
  // The certificate followed by the chain the server sends after it (PEM).
  std::string chainPem;
};

class TestHttpPki {
 public:
  // Makes a new root CA and an intermediate CA signed by it (EC P-256 keys, valid for a day).
  TestHttpPki();
  ~TestHttpPki();
  TestHttpPki(const TestHttpPki&) = delete;
  TestHttpPki& operator=(const TestHttpPki&) = delete;

  // Issues a server certificate for |subjectAltName| (for example "DNS:localhost" or
  // "IP:127.0.0.1"), signed by the root, or by the intermediate when |byIntermediate| (its chain
  // then carries the intermediate).
  TestCertificate issue(const std::string& subjectAltName, bool byIntermediate = false) const;

  // Makes a self-signed server certificate for |subjectAltName|, trusted by nobody.
  static TestCertificate selfSigned(const std::string& subjectAltName);

  const TestCertificate& root() const { return root_; }
  const TestCertificate& intermediate() const { return intermediate_; }

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  std::unique_ptr<EVP_PKEY, KeyDeleter> rootKey_;
  std::unique_ptr<X509, CertDeleter> rootCert_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> intermediateKey_;
  std::unique_ptr<X509, CertDeleter> intermediateCert_;
  TestCertificate root_;
  TestCertificate intermediate_;
};

// Writes |bytes| to the file at |path| (created or replaced); false when that fails.
bool writeTestFile(const std::string& path, const std::string& bytes);

}  // namespace tenvik::test
