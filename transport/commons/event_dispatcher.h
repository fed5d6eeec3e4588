// Turns an incoming transport packet into its typed message and hands it to the handler
// registered for its uri. The proxy clients and the access-point code register one factory and
// handler per message kind; the dispatcher drops packets that are short, damaged or unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "transport/commons/ip.h"
#include "transport/commons/packet.h"
#include "transport/commons/unpacker.h"

namespace quaro::commons {

class event_dispatcher {
 public:
  // Makes a new message of one concrete type; the caller owns it.
  using packet_factory = packet* (*)();
  // Receives a message, its sender (may be null) and the caller's flag.
  using packet_handler = std::function<void(packet& message, const ip::sockaddr_t* from, bool flag)>;

  struct uri_handler {
    packet_factory factory = nullptr;
    packet_handler handler;
  };

  event_dispatcher() = default;
  event_dispatcher(const event_dispatcher&) = delete;
  event_dispatcher& operator=(const event_dispatcher&) = delete;

  // Registers |factory| and |handler| for |uri|; a uri already registered keeps its first ones.
  void add_handler(uint16_t uri, packet_factory factory, packet_handler handler);

  // Checks the header of the packet in |in| (at least 6 bytes, length field not beyond the
  // bytes present) and reads |server_type| and |uri|; on success the position is left at 2 so
  // that unmarshall reads the header fields again.
  bool parse_event(unpacker& in, uint16_t& server_type, uint16_t& uri);

  // Builds the message of |uri| from |in| and, when it read cleanly, hands it with |from| and
  // |flag| to its handler. False for an unknown uri or a short or damaged message.
  bool dispatch(const ip::sockaddr_t* from, unpacker& in, uint16_t server_type, uint16_t uri,
                bool flag);

  // Parses and dispatches the whole packet in |bytes| (no sender address, flag true).
  bool on_event(const std::string& bytes);

 private:
  std::unordered_map<uint16_t, uri_handler> handlers_;
};

}  // namespace quaro::commons
