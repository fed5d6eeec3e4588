// An established kvt connection. The handshake fills its InitialInfo, the record a new connection
// starts from; the connection's own operations, paths and visitors come with the connection
// itself.
#pragma once

#include <cstdint>
#include <string>

#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class Connection {
 public:
  // What a finished handshake tells the new connection.
  struct InitialInfo {
    // The first packet number the peer sends data with; invalid while unknown (zero RTT).
    PacketNumber peer_initial_packet_number;
    // The first packet number this side sends data with.
    PacketNumber self_initial_packet_number;
    // The round trip of the handshake; -1 when there is no sample.
    time::Time::Delta handshake_rtt = time::Time::Delta::Zero();
    // A hint for the first RTT estimate; -1 when none.
    time::Time::Delta initial_rtt = time::Time::Delta::FromMicroseconds(-1);
    Optional<uint64_t> connection_id;
    // The client's address as the server sees it (client), or the server's local address (server).
    NetworkAddress local_public_address;
    Perspective perspective = Perspective::kClient;
    // The disguise header kind before data packets (0 none).
    uint8_t forged_protocol_type = 0;
    std::string trace_id;
    bool enable_connection_stats = true;
    bool enable_multipath = false;
  };
};

}  // namespace quaro::kvt
