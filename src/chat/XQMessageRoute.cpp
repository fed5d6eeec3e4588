#include "src/chat/XQMessageRoute.h"

#include "foundation/XQStringUtil.h"

namespace tenvik {

bool XQMessageRoute::isGroupRoute(const protocol::JID& jid, const std::string& groupDomain) {
  return !groupDomain.empty() &&
         XQStringUtil::lowercaseString(jid.domain()) == XQStringUtil::lowercaseString(groupDomain);
}

bool XQMessageRoute::isFromUser(const protocol::JID& routedFrom, const std::string& loginName) {
  return !loginName.empty() &&
         XQStringUtil::lowercaseString(routedFrom.userName()) == XQStringUtil::lowercaseString(loginName);
}

}  // namespace tenvik
