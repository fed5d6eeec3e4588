/*
 * Cuts length-prefixed packets off the front of received bytes, with each header field read low
 * byte first.
 */
#include "transport/transport/network_packet_observer.h"

namespace quaro::transport {

int INetworkPacketObserver::OnData(INetworkTransport* transport, const char* data, size_t length) {
  if (data == nullptr || length < 3) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const size_t packet_length = static_cast<size_t>(bytes[0]) | (static_cast<size_t>(bytes[1]) << 8);
  // The length counts its own two bytes: 0x2C 0x01 is 300, so 299 bytes return 0 and wait for
  // more.
  if (length < packet_length) return 0;
  if (packet_length <= 6) return static_cast<int>(length);
  // Reading up to bytes[5] is in bounds, as the packet is longer than 6 here.
  const uint16_t server_type = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  const uint16_t uri = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  // The receiver's packet reads server type and uri again (packet::unmarshall).
  commons::unpacker in(data + 2, packet_length - 2);
  OnPacket(transport, in, server_type, uri);
  return static_cast<int>(packet_length);
}

}  // namespace quaro::transport
