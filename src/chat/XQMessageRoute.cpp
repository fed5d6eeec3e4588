#include "src/chat/XQMessageRoute.h"

#include "foundation/XQStringUtil.h"

namespace tenvik {

bool XQMessageRoute::isGroupRoute(const protocol::JID& jid) {
  return jid.domain().find("conference") != std::string::npos;
}

bool XQMessageRoute::isFromUser(const protocol::JID& routedFrom, const std::string& loginName) {
  return !loginName.empty() &&
         XQStringUtil::lowercaseString(routedFrom.userName()) == XQStringUtil::lowercaseString(loginName);
}

}  // namespace tenvik
