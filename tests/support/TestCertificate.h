#pragma once
// An RSA key pair and a self-signed certificate for 127.0.0.1 / localhost, made at test time
// (never checked in). The chat test server uses the key to unwrap session keys and the pair to
// serve TLS; tests hand the certificate to the client as its trust anchor.
#include <string>

namespace tenvik::test {

struct TestCertificate {
  std::string privateKeyPem;  // PKCS#8 PEM
  std::string publicKeyPem;   // SubjectPublicKeyInfo PEM
  std::string certificatePem; // X.509, valid for a day, CN and SAN localhost / 127.0.0.1

  // Makes a fresh 2048-bit RSA key and certificate; empty fields when OpenSSL fails.
  static TestCertificate make();
  // One certificate made on first use and shared by the whole process (key generation is slow).
  static const TestCertificate& shared();
};

}  // namespace tenvik::test
