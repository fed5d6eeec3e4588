// One end of a kvt path or connection: a socket address (IPv4 or IPv6 address and port) or an
// opaque endpoint id of the embedding transport. Paths and connections key tables by it, print
// it, classify how a peer's address changed, and carry it in a compact packed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_types.h"
#include "transport/container/small_vector.h"
#include "transport/network/socket_address.h"

namespace quaro::kvt {

class NetworkAddress {
 public:
  // 0 IPv4, 1 IPv6, 2 a socket address of another family, 3 an opaque address.
  static constexpr uint8_t kIpv4 = 0;
  static constexpr uint8_t kIpv6 = 1;
  static constexpr uint8_t kOtherFamily = 2;
  static constexpr uint8_t kOpaque = 3;

  using StringifyMethod = std::function<std::string(const NetworkAddress&)>;

  // The empty opaque address.
  NetworkAddress() = default;
  // The socket address |address|.
  explicit NetworkAddress(const network::GeneralSocketAddress& address);
  // The opaque address of the eight little-endian bytes of |id|.
  explicit NetworkAddress(uint64_t id);
  // The opaque address of the |length| bytes at |data|.
  NetworkAddress(const void* data, size_t length);
  // The opaque address of the bytes of |bytes|.
  explicit NetworkAddress(const std::string& bytes);

  NetworkAddress(const NetworkAddress&) = default;
  NetworkAddress& operator=(const NetworkAddress&) = default;

  // Socket addresses by family, address and port; opaque ones by their bytes; never across kinds.
  friend bool operator==(const NetworkAddress& a, const NetworkAddress& b);
  friend bool operator!=(const NetworkAddress& a, const NetworkAddress& b) { return !(a == b); }
  // Socket addresses first (by hash), then opaque ones (by length, then bytes).
  friend bool operator<(const NetworkAddress& a, const NetworkAddress& b);

  // The socket address's own hash, or CityHash64 of the opaque bytes.
  uint64_t GetHash() const;
  // The host-order port, 0 for an opaque address.
  uint16_t GetPort() const;
  uint8_t GetSocketAddressType() const;
  // The socket address's (masked) text, or the opaque address through the stringify method.
  std::string ToDebugString() const;
  // The packed form: 7 bytes for IPv4, 3 + n for an opaque address; empty for IPv6, other
  // families and opaque addresses too long for the 16-bit length.
  std::string ToPackedString() const;
  // Reads one packed address from the |length| bytes at |data| into this address; false (this
  // address unchanged) on a shortage or a type of 1 or 2.
  bool FromPackedString(const void* data, size_t length);
  // As above, from the position of |reader|, which is left behind the bytes read.
  bool FromPackedString(DataReader* reader);

  // How the peer's address changed from |old_address| to |new_address|.
  static AddressChangeType DetermineAddressChangeType(const NetworkAddress& old_address,
                                                      const NetworkAddress& new_address);
  // 8 opaque bytes as a little-endian decimal number, other lengths as lower-case hex.
  static std::string DefaultNetworkAddressStringifyMethod(const NetworkAddress& address);
  // Replaces the process-wide printer of opaque addresses with |method|; call before the engine starts.
  static void SetStringifyMethod(StringifyMethod method);

  bool is_socket_address() const { return is_socket_address_; }
  const network::GeneralSocketAddress& socket_address() const { return socket_address_; }
  const container::SmallVector<uint8_t, 8>& bytes() const { return bytes_; }

  friend std::ostream& operator<<(std::ostream& os, const NetworkAddress& address) {
    return os << address.ToDebugString();
  }

 private:
  // Prints opaque addresses; set, if at all, before the engine starts (an empty one prints as
  // the default does). Never destroyed: a connection thread may still print an address while the
  // process exits.
  static StringifyMethod& stringify_method_;

  bool is_socket_address_ = false;
  network::GeneralSocketAddress socket_address_;
  container::SmallVector<uint8_t, 8> bytes_;
};

}  // namespace quaro::kvt

template <>
struct std::hash<quaro::kvt::NetworkAddress> {
  size_t operator()(const quaro::kvt::NetworkAddress& address) const noexcept { return address.GetHash(); }
};
