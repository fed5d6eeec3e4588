#pragma once
// One group read receipt: which message, the receipt's own id, the reader, the text the reader
// attached, the count and the time. A plain value that the chat manager and its bridge fill.
#include <cstdint>
#include <string>

namespace quarochat {

struct QuaroChatGroupMessageAck {
  std::string messageId;  // the message the receipt belongs to
  std::string readAckId;  // the receipt's own id, also its cursor position
  std::string from;       // the member who read the message
  std::string content;    // the text the member attached
  int32_t readCount = 0;
  int64_t timestamp = 0;
};

}  // namespace quarochat
