// Where a server gets the proof a client demands: its certificate chain and a signature over
// ProofSignedContent(client hello, server configuration) by the leaf's key. This system makes
// none (a client hello that demands a proof is refused); a host that can sign supplies one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/network_address.h"
#include "kvt/crypto/compressed_certs_cache.h"
#include "kvt/network/platform_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ProofSource {
 public:
  // Receives the answer of one proof request.
  class Callback {
   public:
    virtual ~Callback() = default;
    // Called once: |ok| with the server's |chain| (PEM texts, leaf first) and |signature|.
    virtual void OnProofGot(bool ok, std::shared_ptr<const CertChain> chain, const std::string& signature) = 0;
  };

  // Would make a proof source over the configured |certificates|; this system has none, so it
  // logs a warning, adds each certificate it could not use to |result| (when given) and returns
  // null.
  static std::shared_ptr<ProofSource> Create(PlatformInterface* platform, uint32_t signing_thread_num,
                                             time::Time::Delta signing_backlog_timeout,
                                             const std::vector<KvtConfig::ProofSourceConfig::Certificate>& certificates,
                                             ConfigErrorMap* result);

  virtual ~ProofSource() = default;

  // Asks for the proof of |server_config| (serialised) for |hostname| at |server_address|, bound to
  // |client_hello| (serialised); |callback| gets the answer, now or later.
  virtual void GetProof(const NetworkAddress& server_address, const std::string& hostname,
                        const std::string& server_config, const std::string& client_hello,
                        std::unique_ptr<Callback> callback) = 0;
};

}  // namespace quaro::kvt
