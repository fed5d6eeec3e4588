#pragma once
// What the server's routing of a received item says, which the sending client cannot choose: the
// translator of received messages and the receiving side of the messaging manager decide with it
// whether an item comes from the user himself and whether it came through a group or room.
#include <string>

#include "protocol/JID.h"

namespace tenvik {

class XQMessageRoute {
 public:
  XQMessageRoute() = delete;

  // Whether |jid| is the address of a group or room: its domain is the deployment's group domain
  // |groupDomain| (case ignored).
  static bool isGroupRoute(const protocol::JID& jid, const std::string& groupDomain);
  // Whether |routedFrom|, the sender the server routed an item from, is the user |loginName|
  // (user names compared in lower case); never for an empty |loginName|.
  static bool isFromUser(const protocol::JID& routedFrom, const std::string& loginName);
};

}  // namespace tenvik
