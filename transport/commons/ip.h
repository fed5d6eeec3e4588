// IP addresses as text, raw bytes and socket addresses: the one socket-address type of the
// transport library (sockaddr_t) and the free functions of four namespaces: ipv4 (binary),
// ipv4_2 (IPv4 text), ipv6 (text and sockaddr_in6) and ip (family-neutral), with masked forms
// for log lines and NAT64 adaptation. Texts that do not parse give empty or zero results.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaro::commons {

namespace ip {

// One socket address of either family; the family field tells which member is valid (AF_INET,
// AF_INET6; anything else, 0 included, is no address). Ports and addresses inside are in network
// byte order; functions that take or return a port use host order.
union sockaddr_t {
  sockaddr sa;
  sockaddr_in sin;
  sockaddr_in6 sin6;
};
static_assert(sizeof(sockaddr_t) == 28, "a socket address takes 28 bytes");

}  // namespace ip

namespace ipv4 {

// The address of |address| (network byte order).
uint32_t from_address(const sockaddr_in& address);
// An AF_INET socket address of |address| (network order) and host-order |port|.
sockaddr_in to_address(uint32_t address, uint16_t port);
// The IPv4-mapped IPv6 address ::ffff:a.b.c.d of |address|, same port.
sockaddr_in6 to_ipv6_ffff_address(const sockaddr_in& address);
// The NAT64 address 64:ff9b::a.b.c.d of |address|, same port.
sockaddr_in6 to_ipv6_nat64_address(const sockaddr_in& address);
// An IPv6 address made of the first min(12, size) bytes of the raw |prefix| (zero-filled to 12)
// followed by |address|'s four bytes, same port.
sockaddr_in6 to_ipv6_address_with_prefix(const sockaddr_in& address, const std::string& prefix);
// The address of dotted |text|; 0 when it does not parse.
uint32_t from_string(const std::string& text);
// The dotted text of |address|.
std::string to_string(uint32_t address);
// The dotted text of |address| when it is valid, else empty.
std::string to_string(const sockaddr_in& address);
// to_string, masked while masking is on.
std::string to_desensitize_string(uint32_t address);
std::string to_desensitize_string(const sockaddr_in& address);
bool is_empty(uint32_t address);
void clear(uint32_t& address);
bool is_valid(uint32_t address);
// True for an AF_INET address other than 0.
bool is_valid(const sockaddr_in& address);
// True for exactly 127.0.0.1.
bool is_loopback(uint32_t address);
// Family, port and address equal (the padding is not compared).
bool operator==(const sockaddr_in& a, const sockaddr_in& b);
bool is_same_address(const sockaddr_in& a, const sockaddr_in& b);
bool is_same_address(uint32_t a, uint32_t b);

}  // namespace ipv4

namespace ipv4_2 {

// An AF_INET socket address of |text| (0 when it does not parse) and host-order |port|.
sockaddr_in to_address(const std::string& text, uint16_t port);
std::string from_string(const std::string& text);
bool is_empty(const std::string& text);
void clear(std::string& text);
// Not empty, parses as IPv4 and is not 0.0.0.0.
bool is_valid(const std::string& text);
// Begins with "127.0.0.".
bool is_loopback(const std::string& text);
// Begins with "169.254.".
bool is_link_local(const std::string& text);
// Begins with "192.168." or "10.0.0.", or with "172.16." and a third number below 16.
bool is_private(const std::string& text);
// Neither loopback, private nor link-local by the tests above.
bool is_public(const std::string& text);
bool is_same_address(const std::string& a, const std::string& b);
// The first public text of |candidates|; else the first; else empty.
std::string ip_from_candidates(const std::vector<std::string>& candidates);

}  // namespace ipv4_2

namespace ipv6 {

// An AF_INET6 socket address of |text| (all-zero address when it does not parse), host-order
// |port|.
sockaddr_in6 to_address(const std::string& text, uint16_t port);
// |text| without a zone index ("%..." suffix).
std::string from_string(const std::string& text);
std::string to_string(const std::string& text);
// |text| masked while masking is on.
std::string to_desensitize_string(const std::string& text);
std::string to_desensitize_string(const sockaddr_in6& address);
bool is_empty(const std::string& text);
void clear(std::string& text);
// Not empty and parses as IPv6.
bool is_valid(const std::string& text);
// AF_INET6 with an address that is not all zero.
bool is_valid(const sockaddr_in6& address);
// Equals "::1" or "0:0:0:0:0:0:0:1".
bool is_loopback(const std::string& text);
bool is_link_local(const std::string& text);      // fe80::/10
bool is_site_local(const std::string& text);      // fec0::/10
bool is_multicast(const std::string& text);       // ff00::/8
bool is_global_unicast(const std::string& text);  // 2000::/3
// The first 12 address bytes are the well-known NAT64 prefix 64:ff9b::/96.
bool is_nat64(const sockaddr_in6& address);
bool is_nat64(const std::string& text);
// The text of |address| when it is valid, else empty.
std::string to_string(const sockaddr_in6& address);
// Family, flow information, address and port equal (scope id not compared).
bool operator==(const sockaddr_in6& a, const sockaddr_in6& b);
bool is_same_address(const sockaddr_in6& a, const sockaddr_in6& b);
// Both texts parsed (port 0) and compared.
bool is_same_address(const std::string& a, const std::string& b);
// The first global-unicast text of |candidates|; else the first; else empty.
std::string ip_from_candidates(const std::vector<std::string>& candidates);

}  // namespace ipv6

namespace ip {

// The IP text of |address| by family; empty for other families.
std::string from_address(const sockaddr& address);
std::string from_address(const sockaddr_t& address);
std::string address_to_ip(const sockaddr_t& address);
std::string address_to_ip(const sockaddr& address);
// The text of 16 (IPv6) or 4 (IPv4) raw address |bytes|; empty for other lengths or all zero.
std::string from_vector(const std::vector<uint8_t>& bytes);
// The 4 or 16 address bytes of a valid IPv4 or IPv6 |text|; else empty.
std::vector<uint8_t> to_vector(const std::string& text);
// The dotted text of |address| (network order).
std::string from_ipv4_address(uint32_t address);
// The socket address of a valid IPv6 or IPv4 |text| and host-order |port|; else all zero.
sockaddr_t to_address(const std::string& text, uint16_t port);
// A valid IPv4 |text| unchanged, a valid IPv6 one without zone index; else empty.
std::string from_string(const std::string& text);
bool is_ipv4(const std::string& text);
bool is_ipv6(const std::string& text);
bool is_ipv4(const sockaddr_t& address);
bool is_ipv6(const sockaddr_t& address);
bool is_valid(const std::string& text);
bool is_loopback(const std::string& text);
bool is_empty(const std::string& text);
void clear(std::string& text);
std::string to_string(const std::string& text);
// "[ip]:port" for IPv6, "ip:port" for IPv4 (also address 0), empty for other families.
std::string to_string(const sockaddr_t& address);
// to_string, masked while masking is on.
std::string to_desensitize_string(const sockaddr_t& address);
std::string to_desensitize_string(const std::string& text);
// Splits |text| ("ip", "ip:port", "[v6]", "[v6]:port") into |ip| and host-order |port| (left
// untouched when the text names none). False for a colon-holding host without brackets or a port
// that is not a decimal number; the outputs are then unchanged. Ports keep their low 16 bits.
bool convert_ip_port(const std::string& text, std::string& ip, uint16_t& port);
// The host-order port of an IPv4 or IPv6 |address|, else 0.
uint16_t address_to_port(const sockaddr_t& address);
// 16 for IPv4, 28 for IPv6, else 0.
size_t length_from_address(const sockaddr_t& address);
// An all-zero address of |family|, with its socket-address |length| (16, 28 or 0).
sockaddr_t initialize_address(int family, size_t& length);
// False when the families differ; IPv4 and IPv6 compare as their namespaces do; any other
// common family is equal.
bool operator==(const sockaddr_t& a, const sockaddr_t& b);
bool is_same_address(const sockaddr_t& a, const sockaddr_t& b);
// The peer of |socket| as an IPv4 address (zero but the family when getpeername fails).
sockaddr_in fd_to_address(int socket);
// The peer of |socket| as an IPv6 address (zero but the family when getpeername fails).
sockaddr_in6 fd_to_address6(int socket);
// Replaces an IPv4 |address| by the IPv6 address of the raw NAT64 |prefix| and the IPv4 bytes,
// same port; nothing for an empty prefix or a non-IPv4 address.
void adapt_address_with_nat64_prefix(const std::string& prefix, sockaddr_t& address);
// The same for a valid IPv4 |text|, replaced by the IPv6 text; other texts stay.
void adapt_address_with_nat64_prefix(const std::string& prefix, std::string& text);
// Sets the host-name suffix that gen_domain_from_ip appends (a deployment setting).
void set_edge_domain_suffix(const std::string& suffix);
// |ip| with every "." replaced by "-", followed by the edge-domain suffix.
std::string gen_domain_from_ip(std::string ip);

}  // namespace ip
}  // namespace quaro::commons
