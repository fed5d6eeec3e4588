// How a client checks a server's proof: the certificate chain must be trusted and valid for the
// host name, and the leaf's key must have signed the server configuration together with the
// client's hello. Made per connection attempt that demands a proof.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "transport/time/time.h"

namespace quaro::kvt {

// The bytes every proof signature starts with: 64 spaces, the context text of this signature and
// a zero byte.
inline constexpr size_t kKvtSignaturePrefixSize = 92;
extern const std::string_view kKvtSignaturePrefix;
// Returns the bytes a proof signs: the prefix, the SHA-256 of |client_hello| and |server_config|.
// A server's proof source signs exactly these.
std::string ProofSignedContent(std::string_view client_hello, std::string_view server_config);

class ProofVerifier {
 public:
  // Returns a new verifier over the transport library's certificate functions (owned by the
  // caller).
  static ProofVerifier* Create();

  virtual ~ProofVerifier() = default;

  // Returns true when |certs| (PEM texts, leaf first) form a trusted chain whose leaf is valid
  // for |hostname| or one of |verify_names| and whose key signed |server_config| with
  // |client_hello| as |signature|. |port|, |now| and |error_details| are not used.
  virtual bool VerifyProof(const std::string& hostname, uint16_t port, std::string_view server_config,
                           std::string_view client_hello, const std::vector<std::string>& certs,
                           std::string_view signature, std::string* error_details, time::Time now,
                           const std::vector<std::string>& verify_names) = 0;
};

}  // namespace quaro::kvt
