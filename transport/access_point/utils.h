// Small rules and conversions shared by the access-point code: request strategies, names of
// server and link types, splitting address lists by family, splitting a result code, the NAT64
// prefix of an answer, the log description of an answer and edge-address conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/access_point/access_point_types.h"
#include "transport/access_point/edge_service_address.h"
#include "transport/access_point/general_address_info.h"
#include "transport/commons/ip.h"

namespace quaro::access_point {

class ConnectionResponse;

namespace Utils {

// Writes the server counts of attempt |attempt| under strategy |type| to |udp| and |tcp|; an
// unknown type or a negative attempt writes nothing.
void GetConnectionCountByStrategy(int* udp, int* tcp, int attempt, RequestStrategyType type);

// The name of server type |type| ("raw-udp" ... "kvt-long-connection"), "unknown" for others.
const char* ToString(AccessPointServerType type);
// The name of |type| taken as an unsigned byte ("udp+tcp" ... "kvt+tcptls"), "unknown" above 3.
const char* ApLinkTypeToStr(ApLinkType type);
// True when the UDP-kind link of |type| uses kvt with crypto (1 and 3).
bool ApLinkUseCryptoKvt(ApLinkType type);
// True when the TCP-kind link of |type| uses TLS (2 and 3).
bool ApLinkUseTcpTls(ApLinkType type);

// The texts of |texts| that are valid IPv4 (IPv6) addresses, in order.
std::vector<std::string> FilterIpv4(const std::vector<std::string>& texts);
std::vector<std::string> FilterIpv6(const std::vector<std::string>& texts);

// Splits result |code| (read as signed 32 bits) into |service_type| = code / 10000 and |error| =
// code % 10000; nothing when either pointer is null.
void GetServiceTypeAndError(uint32_t code, int* service_type, int* error);

// The first 12 bytes of IPv6 |server| when the answer's public address |wan_ip| is not a valid
// IPv6 text (the server was reached through NAT64); empty for an IPv4 server or an IPv6 |wan_ip|.
std::string ParseNat64Prefix(const commons::ip::sockaddr_t& server, const std::string& wan_ip);

// 1 for an IPv4 |address|, 2 for anything else.
IpStackType GetIpStackFromAddress(const commons::ip::sockaddr_t& address);
// True when |address| belongs to |stack| (IPv4 to 1, IPv6 to 2); false for other stacks.
bool IsSameIpStack(IpStackType stack, const commons::ip::sockaddr_t& address);

// The name of service |service_id| for log lines (1 to 30), "unknown" for others.
const char* ServiceIdToStr(uint32_t service_id);

// One log text of |response|: outcome, cost, service, uri, masked public address and stack,
// starting with "ignore " when |ignored|.
std::string GetResponseDescription(bool ignored, const ConnectionResponse& response);

// One socket address per element of |services|, in order (all zero for an address of neither 4
// nor 16 bytes).
std::vector<commons::ip::sockaddr_t> ParseEdgeServices(const std::vector<protocol::EdgeServiceAddress>& services);

// Appends to |out| one record per element of |servers| whose raw address has 4 or 16 bytes, in
// order: the address as text, its port and |ticket|; other elements are skipped. A null |out|
// does nothing.
void GetGeneralAddressList(std::vector<transport::rtc::protocol::general_address_info>* out,
                           const std::vector<protocol::EdgeServiceAddress>& servers, const std::string& ticket);

}  // namespace Utils
}  // namespace quaro::access_point
