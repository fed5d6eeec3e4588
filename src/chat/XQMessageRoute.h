#pragma once
// What the server's routing of a received item says, which the sending client cannot choose: who
// sent it and the conversation it travelled in. The translator of received messages, the
// receiving side of the messaging manager and the REST history query decide with it whether an
// item comes from the user himself or from the service, whether it came through a group or room,
// and whether the message it carries lies in the conversation it came through.
#include <string>

#include "protocol/JID.h"
#include "protocol/Message.h"
#include "src/message/XQMessage.h"

namespace tenvik {

class XQMessageRoute {
 public:
  // The user name under which the service itself sends.
  static constexpr const char* kServiceSender = "admin";

  // The route of |item|, received by the user |loginName|; |service| when the service itself
  // sent it (isFromService). |groupDomain| is the deployment's group domain.
  XQMessageRoute(const protocol::Message& item, const std::string& loginName, bool service,
                 const std::string& groupDomain);

  // Whether |message| lies in the conversation the item came through: a one-to-one message in the
  // conversation with its sender, a group or room message (or one of its threads) in that group.
  bool holds(const XQMessage& message) const;
  // Whether |message|, converted from the item, lies outside the conversation the item came
  // through (holds): a peer's item belongs to the conversation with him, a member's to the group
  // or room it came through (or one of that group's threads), whatever the body (which the
  // sending client writes) names, so such an item is not taken. The user's other devices and the
  // service are not held to the route.
  bool namesAnotherConversation(const XQMessage& message) const;

  std::string sender;         // the meta sender's user name, lower case
  std::string conversation;   // the peer, group or room it came through, lower case
  bool throughGroup = false;  // it came through a group or room
  bool trusted = false;       // it comes from the user's other device or from the service

  // The conversation that |message|'s own sender and receiver (which the sending client writes)
  // name for the user |loginName| (case ignored): the sender when it is addressed to the user,
  // else its receiver (a peer the user wrote to, a group or room); "" for a one-to-one message
  // between two others.
  static std::string namedConversation(const XQMessage& message, const std::string& loginName);
  // Whether |message| is filed under the conversation |conversationId| (case ignored).
  static bool liesIn(const XQMessage& message, const std::string& conversationId);
  // Whether |message| lies in the conversation |conversationId| (case ignored): filed under it, or
  // a message of one of the threads of that group or room.
  static bool belongsTo(const XQMessage& message, const std::string& conversationId);
  // Whether |message| has its place in a page of the history of |conversationId| (case ignored):
  // it belongs to that conversation, or the page is of the user's conversation with himself and
  // the message is one he sent himself from any of his devices (filed under his name and the
  // sending device's resource when that is another device).
  static bool inHistoryOf(const XQMessage& message, const std::string& conversationId);
  // Whether |jid| is the address of a group or room: its domain is the deployment's group domain
  // |groupDomain| (case ignored).
  static bool isGroupRoute(const protocol::JID& jid, const std::string& groupDomain);
  // The user the server routed an item from |routedFrom|, lower case: under a group's or room's
  // own name (its domain is |groupDomain|) the member it came from, which the server sets as the
  // client resource (empty for the group's own item), else the sender's user name.
  static std::string routedUser(const protocol::JID& routedFrom, const std::string& groupDomain);
  // Whether |routedFrom|, the sender the server routed an item from, is the user |loginName|
  // (user names compared in lower case); never for an empty |loginName|.
  static bool isFromUser(const protocol::JID& routedFrom, const std::string& loginName);
  // Whether |routedFrom| is the service's own sender (kServiceSender, case ignored) of the app
  // |appKey|: a sender without an app key, or an empty |appKey|, is taken as this app's.
  static bool isFromService(const protocol::JID& routedFrom, const std::string& appKey);
};

}  // namespace tenvik
