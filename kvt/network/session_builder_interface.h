// The session builder, the engine's entry point for its user: it receives every datagram of its
// network, starts connection attempts (with the parameters of ConnectParams, which the handshake
// takes on) and turns each established connection into a session for its SessionBuilderCallback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/network_address.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/optional.h"
#include "kvt/network/session_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class CertHolder;
class KeyExchangePrivateKeySource;
class NetworkInterface;
class PlatformInterface;
class SessionBuilderCallback;
class StreamFactoryInterface;
class Tracer;
class ZeroRttHandshakeHelper;

class SessionBuilderInterface {
 public:
  // The parameters of one Connect, moved from the builder down to the client handshake.
  struct ConnectParams {
    // Bytes carried in the handshake as early data.
    std::vector<uint8_t> early_data;
    // Options sent in the client hello's option block.
    KvtConfig config;
    // When set, the client demands and verifies a proof for this name.
    std::string hostname;
    // The whole handshake's time-out; infinite for none.
    time::Time::Delta handshake_timeout = time::Time::Delta::Infinite();
    // Read by the multiple-connection acceptor only.
    bool allow_duplicate_connection = true;
    // The user's context, handed to the connection and to handshake-error reports.
    uint64_t context = 0;
    // The local address to send from.
    Optional<NetworkAddress> local_address;
    // Try to establish before any answer from the server.
    bool enable_zero_rtt = false;
    // Index 0, 1 or 2 into the RTT estimates 5 ms, 100 ms and 250 ms.
    Optional<uint8_t> rtt_hint;
    // The disguise header kind (0 none).
    uint8_t forged_protocol_type = 0;
    // Request multipath and a connection id (only without a disguise header).
    bool request_multipath = false;
    // Further names the proof may be valid for.
    std::vector<std::string> verify_names;
  };

  // 0: many connections over one network; 1: exactly one connection; 2: many connections over
  // one network, only those this side starts with Connect (a client: a peer's own attempt is
  // never answered).
  enum BuilderMode : uint8_t { kMultipleConnections = 0, kSingleConnection = 1, kOutgoingConnections = 2 };

  // Makes a builder of |mode| over |platform| and |network| (shared with the builder's
  // acceptor), making sessions with |factory| (not owned) for |callback| (not owned; may be
  // null), set up from |config| (copied; null: all unset), with |tracer|, |cert_holder|,
  // |zero_rtt_helper| and |private_key_source| (not owned; may be null). Null when the platform,
  // the network or the factory is missing or the mode is unknown. Ended with Destroy.
  static SessionBuilderInterface* Create(std::shared_ptr<PlatformInterface> platform,
                                         std::shared_ptr<NetworkInterface> network, StreamFactoryInterface* factory,
                                         SessionBuilderCallback* callback, const KvtConfig* config, Tracer* tracer,
                                         CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                                         KeyExchangePrivateKeySource* private_key_source, BuilderMode mode);

  // Makes |callback| (not owned; may be null) the receiver of sessions and handshake errors.
  virtual void RegisterEventVisitor(SessionBuilderCallback* callback) = 0;
  // Starts a connection attempt toward |remote| with |params|; false when it could not start.
  virtual bool Connect(const NetworkAddress& remote, ConnectParams params) = 0;
  // Applies the builder options of |config|; returns what the acceptor could not apply (empty
  // when all was), in which case its own options stay as they were.
  virtual ConfigErrorMap SetFromConfig(const KvtConfig::BuilderConfig& config) = 0;
  // Forgets the callback and ends the builder (after the running call, when inside one).
  virtual void Destroy() = 0;

 protected:
  virtual ~SessionBuilderInterface() = default;
};

// Releases a session builder through its Destroy.
struct SessionBuilderDeleter {
  void operator()(SessionBuilderInterface* builder) const {
    if (builder != nullptr) builder->Destroy();
  }
};
using SessionBuilderPtr = std::unique_ptr<SessionBuilderInterface, SessionBuilderDeleter>;

// What the user of a session builder hears: accepted sessions and failed attempts.
class SessionBuilderCallback {
 public:
  virtual ~SessionBuilderCallback() = default;
  // A connection became |session| (the callee owns it); |early_data| came with its handshake.
  virtual void OnSessionAccepted(SessionPtr session, const std::vector<uint8_t>& early_data) = 0;
  // The attempt with |remote| failed with |event|; |context| is the attempt's; by default
  // reported through OnHandshakeError.
  virtual void OnHandshakeErrorWithContext(const NetworkAddress& remote, ErrorEventType event, uint64_t /*context*/) {
    OnHandshakeError(remote, event);
  }
  virtual void OnHandshakeError(const NetworkAddress& remote, ErrorEventType event) = 0;
};

// Makes the process-wide certificate holder and proof certificate cache at once (otherwise they
// are made on first use).
void InitializeAllSingleton();

}  // namespace quaro::kvt
