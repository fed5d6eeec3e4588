/*
 * Converts IP addresses between text, raw bytes and socket structures, and classifies, compares
 * and masks them. The ipv4 namespace works on 32-bit values and sockaddr_in, ipv4_2 on IPv4 text,
 * and ipv6 on both forms of IPv6. The ip namespace sits on top and picks one of them by address
 * family or by which parser accepts the text. Addresses and ports inside the structures stay in
 * network byte order, while port parameters and returned ports are in host order. Failure mostly
 * shows as a zero address or an empty text, so results need a check with is_valid or is_empty. The
 * one piece of changeable shared state is the edge domain suffix, guarded by a mutex.
 */
#include "transport/commons/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "transport/commons/desensitize.h"

namespace quaro::commons {
namespace {

constexpr uint8_t kNat64WellKnownPrefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

bool StartsWith(const std::string& text, const char* prefix) {
  // rfind with position 0 can match only at the start, so the rest of the text is not searched.
  return text.rfind(prefix, 0) == 0;
}

// The 16 address bytes of IPv6 |text|; false when it does not parse.
bool ParseIpv6(const std::string& text, in6_addr* out) {
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::string Ipv4Text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

std::string Ipv6Text(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, text, sizeof(text));
  return text;
}

// The switch is read on each call, so a change applies from the next text on.
std::string Masked(const std::string& text) {
  return need_desensitize_ip() ? desensitizeIp(text) : text;
}

}  // namespace

namespace ipv4 {

uint32_t from_address(const sockaddr_in& address) { return address.sin_addr.s_addr; }

// |address| must already be in network byte order, as from_string and from_address return it;
// |port| is in host order and is converted here.
sockaddr_in to_address(uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr.s_addr = address;
  return result;
}

// |prefix| holds raw bytes, not address text. Up to 12 of them fill the front, a shorter prefix
// leaves zeros behind it, and the IPv4 address takes bytes 12 to 15. The port is copied without
// htons because it is in network order already.
sockaddr_in6 to_ipv6_address_with_prefix(const sockaddr_in& address, const std::string& prefix) {
  sockaddr_in6 result{};
  result.sin6_family = AF_INET6;
  result.sin6_port = address.sin_port;
  std::memcpy(result.sin6_addr.s6_addr, prefix.data(), std::min<size_t>(prefix.size(), 12));
  std::memcpy(result.sin6_addr.s6_addr + 12, &address.sin_addr.s_addr, 4);
  return result;
}

sockaddr_in6 to_ipv6_ffff_address(const sockaddr_in& address) {
  // The explicit length is required: the literal starts with NUL bytes, and without the 12 the
  // string would be empty.
  static const std::string& kMapped = *new const std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);  // never destroyed
  return to_ipv6_address_with_prefix(address, kMapped);
}

sockaddr_in6 to_ipv6_nat64_address(const sockaddr_in& address) {
  return to_ipv6_address_with_prefix(
      address, std::string(reinterpret_cast<const char*>(kNat64WellKnownPrefix), 12));
}

uint32_t from_string(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 ? address.s_addr : 0;
}

std::string to_string(uint32_t address) {
  in_addr value{};
  value.s_addr = address;
  return Ipv4Text(value);
}

std::string to_string(const sockaddr_in& address) {
  return is_valid(address) ? Ipv4Text(address.sin_addr) : std::string();
}

std::string to_desensitize_string(uint32_t address) { return Masked(to_string(address)); }

std::string to_desensitize_string(const sockaddr_in& address) {
  return Masked(to_string(address));
}

bool is_empty(uint32_t address) { return address == 0; }
void clear(uint32_t& address) { address = 0; }
bool is_valid(uint32_t address) { return address != 0; }

// The family is checked too, so a zero-initialized structure is not valid.
bool is_valid(const sockaddr_in& address) {
  return address.sin_family == AF_INET && address.sin_addr.s_addr != 0;
}

bool is_loopback(uint32_t address) { return address == htonl(INADDR_LOOPBACK); }

// Compares field by field, so the sin_zero padding has no influence.
bool operator==(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool is_same_address(const sockaddr_in& a, const sockaddr_in& b) { return a == b; }
bool is_same_address(uint32_t a, uint32_t b) { return a == b; }

}  // namespace ipv4

namespace ipv4_2 {

// A text that does not parse still yields AF_INET and the port, with a zero address that
// ipv4::is_valid refuses.
sockaddr_in to_address(const std::string& text, uint16_t port) {
  return ipv4::to_address(ipv4::from_string(text), port);
}

std::string from_string(const std::string& text) { return text; }
bool is_empty(const std::string& text) { return text.empty(); }
void clear(std::string& text) { text.clear(); }

bool is_valid(const std::string& text) {
  return !text.empty() && ipv4::from_string(text) != 0;
}

bool is_loopback(const std::string& text) { return StartsWith(text, "127.0.0."); }
bool is_link_local(const std::string& text) { return StartsWith(text, "169.254."); }

bool is_private(const std::string& text) {
  if (StartsWith(text, "192.168.") || StartsWith(text, "10.0.0.")) return true;
  if (!StartsWith(text, "172.16.")) return false;
  const std::string third = text.substr(7, text.find('.', 7) - 7);
  return !third.empty() && std::atoi(third.c_str()) < 16;
}

bool is_public(const std::string& text) {
  return !is_loopback(text) && !is_private(text) && !is_link_local(text);
}

bool is_same_address(const std::string& a, const std::string& b) { return a == b; }

// The order of the candidates is their preference: the first public one wins. If there is none,
// the first entry is returned whatever its kind, and an empty list gives an empty text.
std::string ip_from_candidates(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (is_public(candidate)) return candidate;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

}  // namespace ipv4_2

namespace ipv6 {

sockaddr_in6 to_address(const std::string& text, uint16_t port) {
  sockaddr_in6 result{};
  result.sin6_family = AF_INET6;
  result.sin6_port = htons(port);
  // Family and port stay set on failure; the zeroed address is what makes is_valid refuse the
  // result.
  if (!ParseIpv6(text, &result.sin6_addr)) result.sin6_addr = in6_addr{};
  return result;
}

// Cuts off a zone suffix, so "fe80::1%eth0" gives "fe80::1". Without a "%" find returns npos and
// the whole text is kept.
std::string from_string(const std::string& text) { return text.substr(0, text.find('%')); }
std::string to_string(const std::string& text) { return text; }

std::string to_desensitize_string(const std::string& text) { return Masked(text); }

std::string to_desensitize_string(const sockaddr_in6& address) {
  return Masked(to_string(address));
}

bool is_empty(const std::string& text) { return text.empty(); }
void clear(std::string& text) { text.clear(); }

// Asks only whether the text parses, so "::" passes here, while the sockaddr_in6 form refuses the
// all-zero address.
bool is_valid(const std::string& text) {
  in6_addr address{};
  return !text.empty() && ParseIpv6(text, &address);
}

bool is_valid(const sockaddr_in6& address) {
  static const in6_addr kZero{};
  return address.sin6_family == AF_INET6 &&
         std::memcmp(&address.sin6_addr, &kZero, sizeof(kZero)) != 0;
}

bool is_loopback(const std::string& text) { return text == "::1" || text == "0:0:0:0:0:0:0:1"; }

namespace {

// The first two address bytes of |text|; false when it does not parse.
bool LeadingBytes(const std::string& text, uint8_t* first, uint8_t* second) {
  in6_addr address{};
  if (!ParseIpv6(text, &address)) return false;
  *first = address.s6_addr[0];
  *second = address.s6_addr[1];
  return true;
}

}  // namespace

// Tests the ten-bit prefix fe80::/10: the mask 0xc0 keeps the top two bits of the second byte, so
// 0x80 to 0xbf pass. For "fe9a::1", 0x9a & 0xc0 is 0x80, a match.
bool is_link_local(const std::string& text) {
  uint8_t first = 0, second = 0;
  return LeadingBytes(text, &first, &second) && first == 0xfe && (second & 0xc0) == 0x80;
}

// Covers fec0::/10, the quarter of the fe range directly above link-local, so no address is both.
bool is_site_local(const std::string& text) {
  uint8_t first = 0, second = 0;
  return LeadingBytes(text, &first, &second) && first == 0xfe && second >= 0xc0;
}

bool is_multicast(const std::string& text) {
  uint8_t first = 0, second = 0;
  return LeadingBytes(text, &first, &second) && first == 0xff;
}

// Tests the top three bits for 001, so first bytes 0x20 to 0x3f pass: 0x3f & 0xe0 is 0x20, but
// 0x40 & 0xe0 is 0x40.
bool is_global_unicast(const std::string& text) {
  uint8_t first = 0, second = 0;
  return LeadingBytes(text, &first, &second) && (first & 0xe0) == 0x20;
}

// Looks at the first 12 address bytes alone; the family is not checked, so the caller must know
// that this is an IPv6 address.
bool is_nat64(const sockaddr_in6& address) {
  return std::memcmp(address.sin6_addr.s6_addr, kNat64WellKnownPrefix, 12) == 0;
}

bool is_nat64(const std::string& text) {
  in6_addr address{};
  return ParseIpv6(text, &address) &&
         std::memcmp(address.s6_addr, kNat64WellKnownPrefix, 12) == 0;
}

// The unspecified address "::" gives an empty text here, because is_valid refuses it.
std::string to_string(const sockaddr_in6& address) {
  return is_valid(address) ? Ipv6Text(address.sin6_addr) : std::string();
}

// The flow information takes part in the comparison, the scope id does not.
bool operator==(const sockaddr_in6& a, const sockaddr_in6& b) {
  return a.sin6_family == b.sin6_family && a.sin6_flowinfo == b.sin6_flowinfo &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0 &&
         a.sin6_port == b.sin6_port;
}

bool is_same_address(const sockaddr_in6& a, const sockaddr_in6& b) { return a == b; }

// Compares parsed addresses, so different spellings such as "::1" and "0:0:0:0:0:0:0:1" are equal.
// Texts that do not parse become the zero address and therefore equal one another.
bool is_same_address(const std::string& a, const std::string& b) {
  return to_address(a, 0) == to_address(b, 0);
}

// Same selection as ipv4_2::ip_from_candidates, with global unicast as the preferred kind.
std::string ip_from_candidates(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (is_global_unicast(candidate)) return candidate;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

}  // namespace ipv6

namespace ip {
namespace {

// Never destroyed: a connection thread may still read the suffix while the process exits.
std::string EdgeDomainSuffixStorage(const std::string* replacement) {
  static std::mutex mutex;
  static std::string& suffix = *new std::string;
  // One function both reads (null |replacement|) and writes, so the two share this lock. The
  // result is copied out while the lock is held; a reference would let a reader see a later write
  // in progress.
  std::lock_guard<std::mutex> lock(mutex);
  if (replacement != nullptr) suffix = *replacement;
  return suffix;
}

}  // namespace

std::string from_address(const sockaddr& address) {
  sockaddr_t value{};
  // The length follows the family because a plain sockaddr is too small for an IPv6 address. The
  // caller's reference must therefore refer to a full sockaddr_in6 when the family says AF_INET6.
  const size_t length = address.sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                        : address.sa_family == AF_INET ? sizeof(sockaddr_in)
                                                       : sizeof(sockaddr);
  std::memcpy(&value, &address, length);
  return from_address(value);
}

std::string from_address(const sockaddr_t& address) {
  if (address.sa.sa_family == AF_INET6) return ipv6::to_string(address.sin6);
  if (address.sa.sa_family == AF_INET) return ipv4::to_string(address.sin);
  return std::string();
}

std::string address_to_ip(const sockaddr_t& address) { return from_address(address); }
std::string address_to_ip(const sockaddr& address) { return from_address(address); }

// Expects the bytes in network order and tells the family from the count, 16 or 4. Other sizes
// give an empty text, and so do all-zero bytes, which to_string treats as no address.
std::string from_vector(const std::vector<uint8_t>& bytes) {
  if (bytes.size() == 16) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, bytes.data(), 16);
    return ipv6::to_string(address);
  }
  if (bytes.size() == 4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, bytes.data(), 4);
    return ipv4::to_string(address);
  }
  return std::string();
}

std::vector<uint8_t> to_vector(const std::string& text) {
  if (ipv4_2::is_valid(text)) {
    const uint32_t address = ipv4::from_string(text);
    // The value is in network order, so its bytes in memory are the octets from left to right on
    // any host: "a.b.c.d" gives a, b, c, d.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return std::vector<uint8_t>(bytes, bytes + 4);
  }
  in6_addr address{};
  if (ipv6::is_valid(text) && ParseIpv6(text, &address)) {
    return std::vector<uint8_t>(address.s6_addr, address.s6_addr + 16);
  }
  return {};
}

std::string from_ipv4_address(uint32_t address) { return ipv4::to_string(address); }

// A text that is neither kind gives a zeroed structure without family or port, so
// length_from_address returns 0 for it.
sockaddr_t to_address(const std::string& text, uint16_t port) {
  sockaddr_t address{};
  if (ipv6::is_valid(text)) {
    address.sin6 = ipv6::to_address(text, port);
  } else if (ipv4_2::is_valid(text)) {
    address.sin = ipv4_2::to_address(text, port);
  }
  return address;
}

std::string from_string(const std::string& text) {
  if (ipv4_2::is_valid(text)) return text;
  if (ipv6::is_valid(text)) return ipv6::from_string(text);
  return std::string();
}

bool is_ipv4(const std::string& text) { return ipv4_2::is_valid(text); }
bool is_ipv6(const std::string& text) { return ipv6::is_valid(text); }
bool is_ipv4(const sockaddr_t& address) { return address.sa.sa_family == AF_INET; }
bool is_ipv6(const sockaddr_t& address) { return address.sa.sa_family == AF_INET6; }
bool is_valid(const std::string& text) { return is_ipv4(text) || is_ipv6(text); }

bool is_loopback(const std::string& text) {
  if (ipv4_2::is_valid(text)) return ipv4_2::is_loopback(text);
  if (ipv6::is_valid(text)) return ipv6::is_loopback(text);
  return false;
}

bool is_empty(const std::string& text) { return text.empty(); }
void clear(std::string& text) { text.clear(); }
std::string to_string(const std::string& text) { return text; }

// Brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:443". Unlike
// from_address, this prints a zero address too; a family other than the two gives an empty text.
std::string to_string(const sockaddr_t& address) {
  char text[128] = {};
  if (address.sa.sa_family == AF_INET6) {
    std::snprintf(text, sizeof(text), "[%s]:%u", Ipv6Text(address.sin6.sin6_addr).c_str(),
                  static_cast<unsigned>(ntohs(address.sin6.sin6_port)));
  } else if (address.sa.sa_family == AF_INET) {
    std::snprintf(text, sizeof(text), "%s:%u", Ipv4Text(address.sin.sin_addr).c_str(),
                  static_cast<unsigned>(ntohs(address.sin.sin_port)));
  }
  return text;
}

std::string to_desensitize_string(const sockaddr_t& address) { return Masked(to_string(address)); }
std::string to_desensitize_string(const std::string& text) { return Masked(text); }

// Splits "host:port" or "[host]:port". The host is not checked to be an address. Texts without a
// port succeed and leave |port| as it was, so the caller should set a default first. On false
// neither output has been changed.
bool convert_ip_port(const std::string& text, std::string& ip, uint16_t& port) {
  if (text.find(':') == std::string::npos) {
    ip = text;
    return true;
  }
  // A closing bracket at the very end means that the colons belong to the address and no port
  // follows.
  if (text.front() == '[' && text.find(']') == text.size() - 1) {
    ip = text.substr(1, text.size() - 2);
    return true;
  }
  const size_t colon = text.rfind(':');
  const std::string head = text.substr(0, colon);
  std::string host;
  // A colon left of the last one means IPv6, which needs brackets here: "[::1]:443" gives "::1",
  // while a bare "::1" is refused because its last colon could be taken for the port separator.
  if (head.find(':') == std::string::npos) {
    host = head;
  } else {
    const size_t open = head.find('[');
    const size_t close = head.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    host = head.substr(open + 1, close - open - 1);
  }
  // The port is the decimal int the text begins with (leading blanks and a sign allowed, the rest
  // ignored) and keeps its low 16 bits; a text without a number, or one past the int range, is
  // refused.
  const std::string digits = text.substr(colon + 1);
  char* end = nullptr;
  // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
  // refuse a good port.
  errno = 0;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  if (end == digits.c_str() || errno == ERANGE || value > 2147483647LL || value < -2147483648LL) return false;
  ip = host;
  port = static_cast<uint16_t>(value);
  return true;
}

uint16_t address_to_port(const sockaddr_t& address) {
  if (address.sa.sa_family == AF_INET6) return ntohs(address.sin6.sin6_port);
  if (address.sa.sa_family == AF_INET) return ntohs(address.sin.sin_port);
  return 0;
}

size_t length_from_address(const sockaddr_t& address) {
  if (address.sa.sa_family == AF_INET6) return sizeof(sockaddr_in6);
  if (address.sa.sa_family == AF_INET) return sizeof(sockaddr_in);
  return 0;
}

// Prepares an empty address for a call that fills it in, with |length| as its size; a family other
// than IPv4 or IPv6 gives length 0.
sockaddr_t initialize_address(int family, size_t& length) {
  sockaddr_t address{};
  address.sa.sa_family = static_cast<sa_family_t>(family);
  length = length_from_address(address);
  return address;
}

bool operator==(const sockaddr_t& a, const sockaddr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET6) return ipv6::is_same_address(a.sin6, b.sin6);
  if (a.sa.sa_family == AF_INET) return ipv4::is_same_address(a.sin, b.sin);
  // Two addresses of the same other family count as equal without a look at their content, as two
  // zeroed ones do.
  return true;
}

bool is_same_address(const sockaddr_t& a, const sockaddr_t& b) { return a == b; }

// Returns the remote end of the socket, not the local one. On failure the family is still AF_INET
// but address and port are zero, so ipv4::is_valid tells the cases apart.
sockaddr_in fd_to_address(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    address = sockaddr_in{};
  }
  address.sin_family = AF_INET;
  return address;
}

sockaddr_in6 fd_to_address6(int socket) {
  sockaddr_in6 address{};
  socklen_t length = sizeof(address);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    address = sockaddr_in6{};
  }
  address.sin6_family = AF_INET6;
  return address;
}

void adapt_address_with_nat64_prefix(const std::string& prefix, sockaddr_t& address) {
  if (prefix.empty() || address.sa.sa_family != AF_INET) return;
  // The copy is needed because |address| is zeroed before the IPv6 form is built from the IPv4
  // one.
  const sockaddr_in ipv4_address = address.sin;
  address = sockaddr_t{};
  address.sin6 = ipv4::to_ipv6_address_with_prefix(ipv4_address, prefix);
}

// Does the same for text by way of a structure with port 0. An empty prefix, or a text that is not
// a valid IPv4 address, leaves |text| unchanged.
void adapt_address_with_nat64_prefix(const std::string& prefix, std::string& text) {
  if (prefix.empty() || !ipv4_2::is_valid(text)) return;
  sockaddr_t address = to_address(text, 0);
  adapt_address_with_nat64_prefix(prefix, address);
  text = Ipv6Text(address.sin6.sin6_addr);
}

void set_edge_domain_suffix(const std::string& suffix) { EdgeDomainSuffixStorage(&suffix); }

// Dots become dashes so that the address forms one DNS label: "a.b.c.d" gives "a-b-c-d" plus the
// suffix. Nothing is put between them, so the suffix must bring its own leading dot.
std::string gen_domain_from_ip(std::string ip) {
  for (char& c : ip) {
    if (c == '.') c = '-';
  }
  return ip + EdgeDomainSuffixStorage(nullptr);
}

}  // namespace ip
}  // namespace quaro::commons
