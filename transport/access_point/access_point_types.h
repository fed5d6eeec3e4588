// The small enumerations every part of the access-point code shares: the kinds of access-point
// server, the IP stacks, the link types that pair a UDP-kind with a TCP-kind transport, the two
// links of an attempt and the request strategies.
#pragma once

#include <cstdint>

namespace quaro::access_point {

// The kind of an access-point server, and so of the transport that reaches it.
enum AccessPointServerType : int32_t {
  kRawUdpServer = 0,
  kRawTcpServer = 1,
  kKvtCryptoServer = 2,
  kTcpTlsServer = 3,
  kKvtLongConnectionServer = 4,
};

// An IP stack; a stack mask ORs these (1 IPv4 only, 2 IPv6 only, 3 both).
enum IpStackType : int32_t {
  kIpStackV4 = 1,
  kIpStackV6 = 2,
};

// Which server types the two links of an attempt use (UDP-kind link + TCP-kind link).
enum ApLinkType : int32_t {
  kLinkUdpTcp = 0,
  kLinkKvtTcp = 1,
  kLinkUdpTcpTls = 2,
  kLinkKvtTcpTls = 3,
};

// One of the two links of an attempt.
enum NetLinkType : int32_t {
  kUdpKindLink = 0,
  kTcpKindLink = 1,
};

// How many servers each attempt of a request asks (0 to 4); see Utils::GetConnectionCountByStrategy.
using RequestStrategyType = int;

}  // namespace quaro::access_point
