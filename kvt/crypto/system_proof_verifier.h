// The proof verifier over the transport library's certificate, trust and digest functions: trust
// against its root certificates, host-name matching and signature checks. Stateless.
#pragma once

#include "kvt/crypto/proof_verifier.h"

namespace quaro::kvt {

class SystemProofVerifier : public ProofVerifier {
 public:
  SystemProofVerifier() = default;

  bool VerifyProof(const std::string& hostname, uint16_t port, std::string_view server_config,
                   std::string_view client_hello, const std::vector<std::string>& certs,
                   std::string_view signature, std::string* error_details, time::Time now,
                   const std::vector<std::string>& verify_names) override;

  // Returns the log word of trust-evaluation result |code|.
  static const char* TrustErrorReason(int code);
};

}  // namespace quaro::kvt
