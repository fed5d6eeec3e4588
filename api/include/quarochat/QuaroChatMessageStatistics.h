#pragma once
// The statistics the library recorded for one message while message statistics were switched on
// in the options: its ids, kind, direction, server time and sizes.
#include <cstdint>
#include <string>

namespace quarochat {

struct QuaroChatMessageStatistics {
  std::string messageId;
  std::string from;
  std::string to;  // the receiver: a user, group or chat-room id
  // The message's body type (0 text, 1 image, 2 video, 3 location, 4 voice, 5 file, 6 command,
  // 7 custom, 8 combine).
  int32_t type = 1;
  int32_t chatType = 0;   // 0 one-to-one chat, 1 group chat, 2 chat room
  int32_t direction = 0;  // 0 sent, 1 received
  uint64_t messageSize = 0;
  uint64_t attachmentSize = 0;
  uint64_t thumbnailSize = 0;
  uint64_t timestamp = 0;  // the server time, ms since 1970

  friend bool operator==(const QuaroChatMessageStatistics&, const QuaroChatMessageStatistics&) = default;
};

}  // namespace quarochat
