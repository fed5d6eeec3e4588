/*
 * Packs and unpacks a ticket renewal: the packet header goes first, then six fields whose order
 * must be the same in both methods.
 */
#include "transport/access_point/refresh_ticket_request.h"

namespace quaro::access_point::protocol {

void RefreshTicketRequest::unmarshall(commons::unpacker& in) {
  packet::unmarshall(in);
  in >> serviceIds >> requestValue >> token >> requestId >> servers >> detail;
}

void RefreshTicketRequest::marshall(commons::packer& out) const {
  packet::marshall(out);
  out << serviceIds << requestValue << token << requestId << servers << detail;
}

}  // namespace quaro::access_point::protocol
