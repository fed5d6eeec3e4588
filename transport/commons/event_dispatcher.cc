/*
 * Maps a packet's uri to a factory and a handler, then decodes and delivers the message in the
 * same call. parse_event must run before dispatch, as it checks the header and sets the read
 * position that unmarshall starts from.
 */
#include "transport/commons/event_dispatcher.h"

#include <utility>

namespace quaro::commons {

// emplace leaves an existing entry alone, so a second registration of a uri has no effect.
void event_dispatcher::add_handler(uint16_t uri, packet_factory factory, packet_handler handler) {
  handlers_.emplace(uri, uri_handler{factory, std::move(handler)});
}

bool event_dispatcher::parse_event(unpacker& in, uint16_t& server_type, uint16_t& uri) {
  if (in.size() < packet::kHeaderSize) return false;
  in.set_position(0);
  const uint16_t length = in.pop_uint16();
  server_type = in.pop_uint16();
  uri = in.pop_uint16();
  if (in.size() < length || !in.good()) return false;
  // Steps back to just behind the length field, so that server type and uri are read again as part
  // of the message.
  in.set_position(2);
  return true;
}

bool event_dispatcher::dispatch(const ip::sockaddr_t* from, unpacker& in,
                                uint16_t /*server_type*/, uint16_t uri, bool flag) {
  const auto found = handlers_.find(uri);
  if (found == handlers_.end() || found->second.factory == nullptr) return false;
  const std::unique_ptr<packet> message(found->second.factory());
  if (message == nullptr) return false;
  message->unmarshall(in);
  // The message is destroyed when dispatch returns, so a handler must not keep a reference to it.
  // An empty handler still counts as success if the message read cleanly.
  if (in.good() && found->second.handler) found->second.handler(*message, from, flag);
  return in.good();
}

bool event_dispatcher::on_event(const std::string& bytes) {
  unpacker in(bytes.data(), bytes.size());
  uint16_t server_type = 0;
  uint16_t uri = 0;
  if (!parse_event(in, server_type, uri)) return false;
  return dispatch(nullptr, in, 0, uri, true);
}

}  // namespace quaro::commons
