#pragma once
#include <cstdint>

namespace quarochat {

// The kind of a conversation; the numbers are the server's.
enum class QuaroChatConversationType : int32_t {
  Chat = 0,       // one-to-one
  GroupChat = 1,  // a group
  ChatRoom = 2,   // a chat room
};

}  // namespace quarochat
