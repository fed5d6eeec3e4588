// An X.509 certificate of the qmo_ layer: imported from a PEM file, PEM text or DER bytes, with
// its issuer name, host-name check, SHA-256 signature check and DER export. Used by the flat
// qmo_cert_ functions, trust evaluation and the TLS engine's root list.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quaro::utils::crypto::internal {

class Certificate {
 public:
  // The first PEM certificate in the file at |path|; empty when there is none.
  static std::shared_ptr<Certificate> CreateFromFile(const std::string& path);
  // The first PEM certificate in |pem|; empty when there is none.
  static std::shared_ptr<Certificate> CreateFromPemContent(std::string_view pem);
  // The certificate in the DER bytes |data| of |length| bytes; empty when they do not parse.
  static std::shared_ptr<Certificate> CreateFromData(const uint8_t* data, size_t length);

  Certificate() = default;
  virtual ~Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The issuer in the one-line form "/C=../O=../CN=.."; empty when there is none.
  virtual std::string IssuerName() const = 0;
  // True when |host| matches a DNS name of the certificate (or its common name when it has no
  // subject alternative names); a "*" stands for exactly one leading label.
  virtual bool VerifyHost(std::string_view host) const = 0;
  // True when |signature| is a valid SHA-256 signature of |data| under the certificate's key.
  virtual bool VerifySignature(std::string_view data, std::string_view signature) const = 0;
  // The DER encoding; empty on failure.
  virtual std::vector<uint8_t> Export() const = 0;
  // The library certificate, owned by this object.
  virtual X509* Get() const = 0;
};

}  // namespace quaro::utils::crypto::internal
