/*
 * Finds a transport kind's log name by array index, so the names must follow the enum's numeric
 * order.
 */
#include "transport/access_point/transport_type_str.h"

namespace quaro::transport {

const char* TransportTypeStr(TransportType type) {
  static constexpr const char* kNames[] = {"udp", "tcp",           "udp-proxy",  "udp-tcpproxy", "tcp-tcpproxy",
                                           "kvt", "tcp-httpproxy", "tcp-socks5", "udp-socks5"};
  // With nine names, 8 is the last valid index.
  if (type < 0 || type >= static_cast<TransportType>(sizeof(kNames) / sizeof(kNames[0]))) return "unknown";
  return kNames[type];
}

}  // namespace quaro::transport
