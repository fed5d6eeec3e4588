// Names of the transport kinds for the access-point log lines.
#pragma once

#include "transport/transport/transport_types.h"

namespace quaro::transport {

// "udp", "tcp", "udp-proxy", "udp-tcpproxy", "tcp-tcpproxy", "kvt", "tcp-httpproxy",
// "tcp-socks5", "udp-socks5" for 0 to 8, "unknown" for any other |type|.
const char* TransportTypeStr(TransportType type);

}  // namespace quaro::transport
