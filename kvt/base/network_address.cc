/*
 * Represents an address as either a socket address or an opaque run of bytes; is_socket_address_
 * decides which of the two members comparison, hashing, printing and packing read. The packed form
 * is a type byte followed by a payload that depends on it, and parsing reads back the layout that
 * packing writes, so both must change together. Address changes are classified from the type first
 * and the IPv4 number after that.
 */
#include "kvt/base/network_address.h"

#include <algorithm>
#include <cstring>

#include "transport/base/city_hash.h"

namespace quaro::kvt {

namespace {

// The caller must already have established that the address is IPv4, as both users below do.
uint32_t Ipv4Number(const network::GeneralSocketAddress& address) {
  return network::SocketAddress4(address).ToNewSockAddress4().address;
}

}  // namespace

// Bound to a heap object that is never deleted, so addresses can still be printed while other
// static objects are being destroyed.
NetworkAddress::StringifyMethod& NetworkAddress::stringify_method_ =
    *new NetworkAddress::StringifyMethod(&NetworkAddress::DefaultNetworkAddressStringifyMethod);

NetworkAddress::NetworkAddress(const network::GeneralSocketAddress& address)
    : is_socket_address_(true), socket_address_(address) {}

// Keeps the id as its 8 bytes in memory order, which the default stringify method copies back into
// a number: id 42 prints as "42".
NetworkAddress::NetworkAddress(uint64_t id) : NetworkAddress(&id, sizeof(id)) {}

NetworkAddress::NetworkAddress(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // An empty input never reads data, which may then be null.
  if (length > 0) bytes_.append(bytes, bytes + length);
}

NetworkAddress::NetworkAddress(const std::string& bytes) : NetworkAddress(bytes.data(), bytes.size()) {}

bool operator==(const NetworkAddress& a, const NetworkAddress& b) {
  if (a.is_socket_address_ != b.is_socket_address_) return false;
  if (a.is_socket_address_) return a.socket_address_ == b.socket_address_;
  return a.bytes_.size() == b.bytes_.size() && std::equal(a.bytes_.begin(), a.bytes_.end(), b.bytes_.begin());
}

bool operator<(const NetworkAddress& a, const NetworkAddress& b) {
  // Socket addresses sort before opaque ones. Opaque ones sort by length first, so the single byte
  // FF comes before the two bytes 00 00.
  if (a.is_socket_address_ != b.is_socket_address_) return a.is_socket_address_;
  if (a.is_socket_address_) return a.socket_address_.GetHash() < b.socket_address_.GetHash();
  if (a.bytes_.size() != b.bytes_.size()) return a.bytes_.size() < b.bytes_.size();
  return std::lexicographical_compare(a.bytes_.begin(), a.bytes_.end(), b.bytes_.begin(), b.bytes_.end());
}

uint64_t NetworkAddress::GetHash() const {
  if (is_socket_address_) return socket_address_.GetHash();
  return base::CityHash64(bytes_.data(), bytes_.size());
}

uint16_t NetworkAddress::GetPort() const { return is_socket_address_ ? socket_address_.GetPort() : 0; }

uint8_t NetworkAddress::GetSocketAddressType() const {
  return is_socket_address_ ? socket_address_.GetSocketAddressType() : kOpaque;
}

std::string NetworkAddress::ToDebugString() const {
  if (is_socket_address_) return socket_address_.ToDebugString();
  return stringify_method_ ? stringify_method_(*this) : DefaultNetworkAddressStringifyMethod(*this);
}

// An empty result means the address has no packed form. It cannot be mistaken for an empty opaque
// address, which still packs to 3 bytes: the type and a zero length.
std::string NetworkAddress::ToPackedString() const {
  std::string packed;
  if (is_socket_address_) {
    if (GetSocketAddressType() != kIpv4) return packed;
    const uint32_t number = Ipv4Number(socket_address_);
    const uint16_t port = socket_address_.GetPort();
    // One type byte, four of address number and two of port, the numbers in the host's byte order.
    packed.resize(7);
    packed[0] = static_cast<char>(kIpv4);
    std::memcpy(packed.data() + 1, &number, 4);
    std::memcpy(packed.data() + 5, &port, 2);
    return packed;
  }
  // The length field has 16 bits, so a longer run of bytes could not be described by it.
  if (bytes_.size() > UINT16_MAX) return packed;
  const auto length = static_cast<uint16_t>(bytes_.size());
  packed.resize(3 + bytes_.size());
  packed[0] = static_cast<char>(kOpaque);
  std::memcpy(packed.data() + 1, &length, 2);
  if (length > 0) std::memcpy(packed.data() + 3, bytes_.data(), length);
  return packed;
}

bool NetworkAddress::FromPackedString(const void* data, size_t length) {
  DataReader reader(data, length);
  return FromPackedString(&reader);
}

// Assigns to this address only after every field has been read, so a failed parse leaves it as it
// was, though the reader may have moved on.
bool NetworkAddress::FromPackedString(DataReader* reader) {
  uint8_t type = 0;
  if (!reader->ReadValue(&type)) return false;
  // Packing never writes these two types.
  if (type == kIpv6 || type == kOtherFamily) return false;
  if (type == kOpaque) {
    std::string_view bytes;
    if (!reader->ReadStringWithSize(&bytes)) return false;
    *this = NetworkAddress(bytes.data(), bytes.size());
    return true;
  }
  if (type == kIpv4) {
    uint32_t number = 0;
    uint16_t port = 0;
    if (!reader->ReadValue(&number) || !reader->ReadValue(&port)) return false;
    *this = NetworkAddress(network::GeneralSocketAddress(network::NewSockAddress4{number, port}));
    return true;
  }
  return true;  // an unknown type byte is skipped
}

AddressChangeType NetworkAddress::DetermineAddressChangeType(const NetworkAddress& old_address,
                                                             const NetworkAddress& new_address) {
  // Equal addresses leave here, so two IPv4 addresses with the same number further down can differ
  // only in port.
  if (old_address == new_address) return AddressChangeType::NO_CHANGE;
  const bool old_v4 = old_address.GetSocketAddressType() == kIpv4;
  const bool new_v4 = new_address.GetSocketAddressType() == kIpv4;
  if (old_v4 && !new_v4) return AddressChangeType::IPV4_TO_IPV6_CHANGE;
  // Any address that is not an IPv4 socket address counts on the IPv6 side, opaque ones included.
  if (!old_v4) return new_v4 ? AddressChangeType::IPV6_TO_IPV4_CHANGE : AddressChangeType::IPV6_TO_IPV6_CHANGE;
  // Both sides are known to be IPv4 from here on, which Ipv4Number requires.
  const uint32_t old_number = Ipv4Number(old_address.socket_address_);
  const uint32_t new_number = Ipv4Number(new_address.socket_address_);
  if (old_number == new_number) return AddressChangeType::PORT_CHANGE;
  // The second to fourth octets of the dotted form (the low 24 bits) agree: the same subnet.
  return (old_number & 0xFFFFFF) == (new_number & 0xFFFFFF) ? AddressChangeType::IPV4_SUBNET_CHANGE
                                                            : AddressChangeType::IPV4_TO_IPV4_CHANGE;
}

std::string NetworkAddress::DefaultNetworkAddressStringifyMethod(const NetworkAddress& address) {
  const auto& bytes = address.bytes_;
  // Any 8 opaque bytes print as a decimal number, whether or not they came from the id
  // constructor; other lengths print as hex, so 0A FF gives "0aff".
  if (bytes.size() == 8) {
    uint64_t id = 0;
    std::memcpy(&id, bytes.data(), 8);
    return std::to_string(id);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

// Affects the printing of opaque addresses only, across the whole process; an empty method brings
// back the default through the test in ToDebugString.
void NetworkAddress::SetStringifyMethod(StringifyMethod method) { stringify_method_ = std::move(method); }

}  // namespace quaro::kvt
