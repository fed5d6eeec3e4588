#pragma once
// The operations object of one chat room: an XQGroupPrivate made for a chat room. Owned by its
// XQChatroom; the chat-rooms subsystem uses it to create, join and leave the room.
#include <string>

#include "src/message/XQGroupPrivate.h"

namespace tenvik {

class XQChatroomPrivate : public XQGroupPrivate {
 public:
  // Makes the operations object of the chat room |chatroomId|.
  explicit XQChatroomPrivate(const std::string& chatroomId) : XQGroupPrivate(chatroomId, true) {}
};

}  // namespace tenvik
