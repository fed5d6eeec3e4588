#include "transport/access_point/edge_service_address.h"

namespace quaro::access_point::protocol {

commons::packer& operator<<(commons::packer& out, const EdgeServiceAddress& address) {
  return out << address.ip << address.port;
}

commons::unpacker& operator>>(commons::unpacker& in, EdgeServiceAddress& address) {
  return in >> address.ip >> address.port;
}

}  // namespace quaro::access_point::protocol
