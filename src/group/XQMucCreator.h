#pragma once
// The factory of group and chat-room objects that the group and chat-room REST client reads list
// replies into. The group manager answers for groups and the chat-room manager for chat rooms, so
// a listed group or room lands in the one live object its manager keeps for that id.
#include <memory>
#include <string>

#include "src/message/XQChatroom.h"
#include "src/message/XQGroup.h"

namespace tenvik {

class XQMucCreator {
 public:
  virtual ~XQMucCreator() = default;

  // The group object of |groupId|, found or made; null from a creator that makes no groups.
  virtual std::shared_ptr<XQGroup> createGroupWithId(const std::string& groupId) {
    (void)groupId;
    return nullptr;
  }
  // The chat-room object of |chatroomId|, found or made; null from a creator that makes no rooms.
  virtual std::shared_ptr<XQChatroom> createChatroomWithId(const std::string& chatroomId) {
    (void)chatroomId;
    return nullptr;
  }
};

}  // namespace tenvik
