// The key that finds the connection a datagram belongs to: its 64-bit connection id, or the peer
// address for connections without one. The acceptors keep their connection builders by key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvt/base/network_address.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class InitialPacket;

class ConnectionKey {
 public:
  // An id key; id 0 is the invalid key.
  explicit ConnectionKey(uint64_t connection_id) : is_address_(false), connection_id_(connection_id) {}
  // An address key.
  explicit ConnectionKey(const NetworkAddress& address) : is_address_(true), address_(address) {}

  // Valid: an address key, or an id key with a non-zero id.
  bool IsValid() const { return is_address_ || connection_id_ != 0; }
  bool is_address() const { return is_address_; }
  uint64_t connection_id() const { return connection_id_; }
  const NetworkAddress& address() const { return address_; }
  // An id key hashes to its id, an address key to the address's hash.
  uint64_t GetHash() const { return is_address_ ? address_.GetHash() : connection_id_; }
  // The id in decimal, or the address's debug text.
  std::string ToDebugString() const;

  friend bool operator==(const ConnectionKey& a, const ConnectionKey& b) {
    if (a.is_address_ != b.is_address_) return false;
    return a.is_address_ ? a.address_ == b.address_ : a.connection_id_ == b.connection_id_;
  }

 private:
  bool is_address_;
  uint64_t connection_id_ = 0;
  NetworkAddress address_;
};

struct ConnectionKeyHasher {
  size_t operator()(const ConnectionKey& key) const { return static_cast<size_t>(key.GetHash()); }
};

// The key of a received |datagram| from |remote|: the connection id after the header word when
// header bit 1 is set (id 0 when the datagram has 12 bytes or fewer), else |remote|; id 0 for a
// datagram shorter than 5 bytes.
ConnectionKey ParseConnectionKey(const memory::MemSlice& datagram, const NetworkAddress& remote);
// The key of a handshake |packet| from |remote|: its connection id when it carries one, else |remote|.
ConnectionKey ParseConnectionKey(const InitialPacket& packet, const NetworkAddress& remote);

}  // namespace quaro::kvt
