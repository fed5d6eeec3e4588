/*
 * Packs and unpacks a message body, uri first and payload second; both operators must keep that
 * same order.
 */
#include "transport/access_point/message_body.h"

namespace quaro::access_point::protocol {

commons::packer& operator<<(commons::packer& out, const MessageBody& body) { return out << body.uri << body.payload; }

commons::unpacker& operator>>(commons::unpacker& in, MessageBody& body) { return in >> body.uri >> body.payload; }

}  // namespace quaro::access_point::protocol
