/*
 * Finds the routing key of a packet, either from raw bytes ahead of full parsing or from a parsed
 * handshake packet, falling back to the sender's address when no connection id is carried.
 */
#include "kvt/network/connection_key.h"

#include <cstring>

#include "kvt/protocol/data_packet.h"
#include "kvt/protocol/initial_packet.h"

namespace quaro::kvt {

std::string ConnectionKey::ToDebugString() const {
  return is_address_ ? address_.ToDebugString() : std::to_string(connection_id_);
}

ConnectionKey ParseConnectionKey(const memory::MemSlice& datagram, const NetworkAddress& remote) {
  if (datagram.Length() < 5) return ConnectionKey(uint64_t{0});
  uint32_t header = 0;
  std::memcpy(&header, datagram.Data(), 4);
  if ((header & DataPacket::kConnectionIdBit) == 0) return ConnectionKey(remote);
  // The id fills bytes 4 to 11, so 12 bytes would hold an id with nothing after it.
  if (datagram.Length() <= 12) return ConnectionKey(uint64_t{0});
  uint64_t id = 0;
  std::memcpy(&id, datagram.Data() + 4, 8);
  return ConnectionKey(id);
}

ConnectionKey ParseConnectionKey(const InitialPacket& packet, const NetworkAddress& remote) {
  return packet.has_connection_id() ? ConnectionKey(packet.connection_id()) : ConnectionKey(remote);
}

}  // namespace quaro::kvt
