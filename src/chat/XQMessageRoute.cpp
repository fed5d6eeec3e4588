/*
 * Works out from an item's routed addresses which conversation it travelled in, and compares that
 * with what the carried message claims. The constructor settles the lower-case names and the two
 * flags once, and the checks on a message then read them. The static helpers answer the same kind
 * of question for callers that have only a message, an address or a conversation id. User names
 * and conversation ids are compared in lower case throughout.
 */
#include "src/chat/XQMessageRoute.h"

#include "foundation/XQStringUtil.h"

namespace tenvik {

XQMessageRoute::XQMessageRoute(const protocol::Message& item, const std::string& loginName, bool service,
                               const std::string& groupDomain) {
  const std::string login = XQStringUtil::lowercaseString(loginName);
  sender = XQStringUtil::lowercaseString(item.from().userName());
  const protocol::JID& to = item.to();
  // The conversation is named by the other end. For the user "ann", an item from "bob" to "ann"
  // and one from her other device to "bob" both give "bob".
  const bool toUser = XQStringUtil::lowercaseString(to.userName()) == login;
  const protocol::JID& through = toUser ? item.from() : to;
  conversation = XQStringUtil::lowercaseString(through.userName());
  throughGroup = isGroupRoute(through, groupDomain);
  trusted = service || isFromUser(item.from(), loginName);
}

bool XQMessageRoute::holds(const XQMessage& message) const {
  const bool group = message.chatType() != XQMessage::SINGLE;
  // The kinds must agree, or a user whose name equals a group's id could pass for that group.
  if (group != throughGroup || conversation.empty()) return false;
  return belongsTo(message, conversation);
}

bool XQMessageRoute::namesAnotherConversation(const XQMessage& message) const {
  return !trusted && !sender.empty() && !holds(message);
}

std::string XQMessageRoute::namedConversation(const XQMessage& message, const std::string& loginName) {
  const std::string user = XQStringUtil::lowercaseString(loginName);
  if (XQStringUtil::lowercaseString(message.to()) == user) return message.from();
  // A one-to-one message between two others lies in none of the user's conversations.
  if (message.chatType() == XQMessage::SINGLE && XQStringUtil::lowercaseString(message.from()) != user) return "";
  return message.to();
}

bool XQMessageRoute::liesIn(const XQMessage& message, const std::string& conversationId) {
  return XQStringUtil::lowercaseString(message.conversationId()) == XQStringUtil::lowercaseString(conversationId);
}

bool XQMessageRoute::belongsTo(const XQMessage& message, const std::string& conversationId) {
  if (liesIn(message, conversationId)) return true;
  // A thread message is filed under an id of its own, so its parent group is compared as well.
  return message.chatType() != XQMessage::SINGLE && message.isThread() &&
         XQStringUtil::lowercaseString(message.mucParentId()) == XQStringUtil::lowercaseString(conversationId);
}

bool XQMessageRoute::inHistoryOf(const XQMessage& message, const std::string& conversationId) {
  if (belongsTo(message, conversationId)) return true;
  if (message.chatType() != XQMessage::SINGLE) return false;
  // The user part of a conversation id: a message to oneself from another device is filed under
  // "name/resource".
  const auto userOf = [](const std::string& id) { return XQStringUtil::lowercaseString(id.substr(0, id.find('/'))); };
  // For the page of "ann", a message filed under "ann/phone" from "ann" to "ann" reduces to "ann"
  // in all three places and is accepted.
  const std::string self = userOf(conversationId);
  return !self.empty() && userOf(message.conversationId()) == self &&
         XQStringUtil::lowercaseString(message.from()) == self && XQStringUtil::lowercaseString(message.to()) == self;
}

bool XQMessageRoute::isGroupRoute(const protocol::JID& jid, const std::string& groupDomain) {
  // Without a group domain nothing counts as a group, not even an address whose own domain is
  // empty.
  return !groupDomain.empty() &&
         XQStringUtil::lowercaseString(jid.domain()) == XQStringUtil::lowercaseString(groupDomain);
}

std::string XQMessageRoute::routedUser(const protocol::JID& routedFrom, const std::string& groupDomain) {
  return XQStringUtil::lowercaseString(isGroupRoute(routedFrom, groupDomain) ? routedFrom.clientResource()
                                                                             : routedFrom.userName());
}

bool XQMessageRoute::isFromUser(const protocol::JID& routedFrom, const std::string& loginName) {
  // Without the first test, an empty login name would match a sender that has no user name.
  return !loginName.empty() &&
         XQStringUtil::lowercaseString(routedFrom.userName()) == XQStringUtil::lowercaseString(loginName);
}

bool XQMessageRoute::isFromService(const protocol::JID& routedFrom, const std::string& appKey) {
  if (XQStringUtil::lowercaseString(routedFrom.userName()) != kServiceSender) return false;
  // App keys are compared exactly, unlike the names, whose case is ignored.
  return routedFrom.appkey().empty() || appKey.empty() || routedFrom.appkey() == appKey;
}

}  // namespace tenvik
