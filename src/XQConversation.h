#pragma once
// One conversation: a one-to-one chat, a group chat, a chat room or a chat thread. Its kinds
// and the direction and scope that the store's message pages take are defined here; the
// conversation object's shared state and operations build on this class.
#include <cstdint>

#include "src/utils/XQBaseObject.h"

namespace tenvik {

class XQConversation : public XQBaseObject {
 public:
  // The kind of a conversation; callers take it from a message's XQMessage::XQChatType.
  enum XQConversationType : int32_t { CHAT = 0, GROUPCHAT = 1, CHATROOM = 2 };
  // Where a page of messages lies from its starting point: UP towards older messages, DOWN
  // towards newer ones.
  enum XQMessageSearchDirection : int32_t { UP = 0, DOWN = 1 };
  // What a keyword search looks at: the message content, its extension attributes, or both.
  enum XQMessageSearchScope : int32_t { CONTENT = 0, EXT = 1, ALL = 2 };
};

}  // namespace tenvik
