#pragma once
// A conversation of the logged-in user. The chat manager hands conversations out and takes them
// in; this header names the class and the search values its message queries share with the chat
// manager.
#include <cstdint>

namespace quarochat {

class QuaroChatConversation;

// Where a page of messages lies from its starting point: 0 towards older messages, any other
// value towards newer ones.
enum class QuaroChatMessageSearchDirection : int32_t {
  Up = 0,
  Down = 1,
};

// What a keyword search looks at: the message content, its extension attributes, or both.
enum class QuaroChatMessageSearchScope : int32_t {
  Content = 0,
  Ext = 1,
  All = 2,
};

}  // namespace quarochat
