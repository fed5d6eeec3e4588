// Trust evaluation of a certificate chain (leaf first) against the built-in root certificates,
// for the kvt proof verifier through the flat qmo_trust_ functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/utils/crypto/certificate.h"

namespace quaro::utils::crypto::internal {

class TrustManager {
 public:
  // A manager over the PEM chain |pems| (leaf first); empty for an empty list or a text that does
  // not parse. |host| is accepted and not used: callers check host names with VerifyHost.
  static std::shared_ptr<TrustManager> CreateFromCerts(const std::vector<std::string>& pems, const std::string& host);

  TrustManager() = default;
  virtual ~TrustManager() = default;
  TrustManager(const TrustManager&) = delete;
  TrustManager& operator=(const TrustManager&) = delete;

  // Verifies the chain at the current time against the built-in roots; self-signed certificates
  // sent along are not used as intermediates. True when it verifies.
  virtual bool Evaluate() = 0;
  // The verification code of the last evaluation that ran (0 before the first).
  virtual int32_t Error() const = 0;
  // Whether the last Evaluate could run a verification at all.
  virtual bool Ran() const = 0;
};

}  // namespace quaro::utils::crypto::internal
