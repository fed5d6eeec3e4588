#pragma once
// The statistics of one recorded message, read live from the core record it wraps: ids, kind,
// direction, server time and the sizes of the message, its attachment and its thumbnail. The
// statistics manager hands it out for a message-id look-up.
#include <cstdint>
#include <memory>
#include <string>

namespace tenvik {
class XQMessageStatistics;
}

namespace quaro {

class QuaroChatMessageStatistics {
 public:
  // An object without a core record: ids read "", type 1, every other number 0.
  QuaroChatMessageStatistics() = default;
  QuaroChatMessageStatistics(const QuaroChatMessageStatistics&) = delete;
  QuaroChatMessageStatistics& operator=(const QuaroChatMessageStatistics&) = delete;

  // A new object over the core record |record| (may be null).
  static std::shared_ptr<QuaroChatMessageStatistics> initWithCorePtr(
      std::shared_ptr<tenvik::XQMessageStatistics> record);

  std::string messageId() const;
  std::string from() const;
  // The receiver: a user, group or chat-room id.
  std::string to() const;
  // The core body type of the message (0 text ... 8 combine).
  long type() const;
  // 0 one-to-one chat, 1 group chat, 2 chat room.
  long chatType() const;
  // 0 sent, 1 received.
  long direction() const;
  // Bytes of the message body, its attachment and its thumbnail.
  uint64_t messageSize() const;
  uint64_t attachmentSize() const;
  uint64_t thumbnailSize() const;
  // The message's server time in ms since 1970.
  uint64_t timestamp() const;

 private:
  std::shared_ptr<tenvik::XQMessageStatistics> mCoreObject;
};

}  // namespace quaro
