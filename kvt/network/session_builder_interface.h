// The session builder, the engine's entry point for its user. The handshake takes the parameters
// of one connection attempt from it (ConnectParams); the builder's operations come with the
// builders themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "transport/time/time.h"

namespace quaro::kvt {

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

  virtual ~SessionBuilderInterface() = default;
};

}  // namespace quaro::kvt
