/*
 * Turns access-point codes, link types and addresses into names, flags, lists and log text. The
 * helpers keep no state between calls, so they need no call order. Codes without a name get a
 * fallback text, while edge addresses of a wrong length are either kept as all-zero entries or
 * dropped, depending on the conversion.
 */
#include "transport/access_point/utils.h"

#include <functional>

#include "transport/access_point/connection_response.h"
#include "transport/access_point/request_strategy.h"

namespace quaro::access_point::Utils {
namespace {

std::vector<std::string> Filter(const std::vector<std::string>& texts,
                                const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> kept;
  for (const std::string& text : texts) {
    if (keep(text)) kept.push_back(text);
  }
  return kept;
}

// Names of the access-point services, for log lines only.
constexpr const char* kServiceNames[] = {
    "unknown",         "voice",           "video",        "signaling",     "data-channel",
    "report",          "live-push",       "live-pull",    "file-transfer", "message",
    "presence",        "config",          "push",         "statistics",    "cloud-udp-proxy",
    "cloud-tcp-proxy", "cloud-tls-proxy", "record",       "transcode",     "relay",
    "detection",       "quality",         "log-upload",   "time-sync",     "cloud-tls-proxy-ex",
    "storage",         "gateway",         "notification", "analytics",     "diagnostics",
    "reserved",
};

}  // namespace

void GetConnectionCountByStrategy(int* udp, int* tcp, int attempt, RequestStrategyType type) {
  // An unknown type returns before either pointer is used, so counts the caller set beforehand
  // stay in place.
  auto it = kStrategyFuncMap.find(type);
  if (it == kStrategyFuncMap.end()) return;
  it->second(udp, tcp, attempt);
}

const char* ToString(AccessPointServerType type) {
  switch (type) {
    case kRawUdpServer:
      return "raw-udp";
    case kRawTcpServer:
      return "raw-tcp";
    case kKvtCryptoServer:
      return "kvt-crypto";
    case kTcpTlsServer:
      return "tcp-tls";
    case kKvtLongConnectionServer:
      return "kvt-long-connection";
  }
  return "unknown";
}

const char* ApLinkTypeToStr(ApLinkType type) {
  // Bit 0 picks kvt over udp and bit 1 picks tcptls over tcp, so 3 means both.
  switch (static_cast<uint8_t>(type)) {
    case 0:
      return "udp+tcp";
    case 1:
      return "kvt+tcp";
    case 2:
      return "udp+tcptls";
    case 3:
      return "kvt+tcptls";
    default:
      return "unknown";
  }
}

// Clearing bit 1 turns 1 and 3 into 1; a value such as 5 stays 5 and gives false.
bool ApLinkUseCryptoKvt(ApLinkType type) { return (static_cast<uint8_t>(type) & ~2u) == 1; }

// Clearing bit 0 turns 2 and 3 into 2, while 6 stays 6 and gives false.
bool ApLinkUseTcpTls(ApLinkType type) { return (static_cast<uint8_t>(type) & ~1u) == 2; }

std::vector<std::string> FilterIpv4(const std::vector<std::string>& texts) {
  return Filter(texts, [](const std::string& text) { return commons::ip::is_ipv4(text); });
}

std::vector<std::string> FilterIpv6(const std::vector<std::string>& texts) {
  return Filter(texts, [](const std::string& text) { return commons::ip::is_ipv6(text); });
}

void GetServiceTypeAndError(uint32_t code, int* service_type, int* error) {
  if (service_type == nullptr || error == nullptr) return;
  // Signed division truncates toward zero, so both parts follow the sign of the code: 140003 gives
  // 14 and 3, -140003 gives -14 and -3.
  const auto value = static_cast<int32_t>(code);
  *service_type = value / 10000;
  *error = value % 10000;
}

std::string ParseNat64Prefix(const commons::ip::sockaddr_t& server, const std::string& wan_ip) {
  if (!commons::ip::is_ipv6(server) || commons::ip::is_ipv6(wan_ip)) return std::string();
  const auto* bytes = reinterpret_cast<const char*>(server.sin6.sin6_addr.s6_addr);
  // Twelve bytes are a 96-bit prefix, which leaves the last four for the embedded IPv4 address.
  // The explicit length matters because a prefix can hold zero bytes, where a C-string copy would
  // stop.
  return std::string(bytes, 12);
}

IpStackType GetIpStackFromAddress(const commons::ip::sockaddr_t& address) {
  // An address of neither family reports kIpStackV6 here, yet IsSameIpStack matches it to no
  // stack.
  return commons::ip::is_ipv4(address) ? kIpStackV4 : kIpStackV6;
}

bool IsSameIpStack(IpStackType stack, const commons::ip::sockaddr_t& address) {
  if (stack == kIpStackV6) return commons::ip::is_ipv6(address);
  if (stack == kIpStackV4) return commons::ip::is_ipv4(address);
  return false;
}

const char* ServiceIdToStr(uint32_t service_id) {
  // The id is the index into the table, so the order of the names matters and the accepted range
  // grows with the table.
  constexpr uint32_t kCount = sizeof(kServiceNames) / sizeof(kServiceNames[0]);
  return service_id >= 1 && service_id < kCount ? kServiceNames[service_id] : "unknown";
}

std::string GetResponseDescription(bool ignored, const ConnectionResponse& response) {
  std::string text = ignored ? "ignore " : "";
  text += "response ";
  text += response.code == 0 ? std::string("success") : "failed code:" + std::to_string(response.code);
  text += ", cost: " + std::to_string(response.cost) + "ms";
  text += ", service_id: " + std::to_string(response.serviceId);
  text += ", uri: " + std::to_string(response.body.uri);
  text += ", wan ip: " + commons::ip::to_desensitize_string(response.wanIp);
  text += std::string(", ") + (response.preferredStack ? "is" : "not") + " preferred stack";
  return text;
}

std::vector<commons::ip::sockaddr_t> ParseEdgeServices(const std::vector<protocol::EdgeServiceAddress>& services) {
  std::vector<commons::ip::sockaddr_t> addresses;
  addresses.reserve(services.size());
  for (const protocol::EdgeServiceAddress& service : services) {
    // Appends for each service, wrong lengths included, so element i of the result belongs to
    // service i.
    addresses.push_back(commons::ip::to_address(commons::ip::from_vector(service.ip), service.port));
  }
  return addresses;
}

void GetGeneralAddressList(std::vector<transport::rtc::protocol::general_address_info>* out,
                           const std::vector<protocol::EdgeServiceAddress>& servers, const std::string& ticket) {
  if (out == nullptr) return;
  for (const protocol::EdgeServiceAddress& server : servers) {
    // Skipping means positions in the output need not match those in servers: with sizes 4, 5 and
    // 16, the third server becomes the second record added.
    if (server.ip.size() != 4 && server.ip.size() != 16) continue;
    out->push_back({commons::ip::from_vector(server.ip), server.port, ticket});
  }
}

}  // namespace quaro::access_point::Utils
