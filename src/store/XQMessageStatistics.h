#pragma once
// The statistics record of one sent or received message: who, when, what kind, and how many
// bytes the message, its attachment and its thumbnail took. One row of the statistics database;
// the message statistics manager fills and reads it. Every field is read and written under the
// record's own lock.
#include <cstdint>
#include <mutex>
#include <string>

namespace tenvik {

class XQMessageStatistics {
 public:
  XQMessageStatistics() = default;
  XQMessageStatistics(const XQMessageStatistics&) = delete;
  XQMessageStatistics& operator=(const XQMessageStatistics&) = delete;

  std::string msgId() const { return get(mMsgId); }
  void setMsgId(const std::string& msgId) { set(mMsgId, msgId); }
  // Sender and receiver (user, group or chat-room id).
  std::string from() const { return get(mFrom); }
  void setFrom(const std::string& from) { set(mFrom, from); }
  std::string to() const { return get(mTo); }
  void setTo(const std::string& to) { set(mTo, to); }
  std::string conversationId() const { return get(mConversationId); }
  void setConversationId(const std::string& conversationId) { set(mConversationId, conversationId); }
  // XQMessage::XQChatType of the message.
  int chatType() const { return get(mChatType); }
  void setChatType(int chatType) { set(mChatType, chatType); }
  // XQMessageBody::XQMessageBodyType of the message's first body.
  int msgType() const { return get(mMsgType); }
  void setMsgType(int msgType) { set(mMsgType, msgType); }
  // Server time stamp and local time of the message, ms since the epoch.
  int64_t timestamp() const { return get(mTimestamp); }
  void setTimestamp(int64_t timestamp) { set(mTimestamp, timestamp); }
  int64_t localTime() const { return get(mLocalTime); }
  void setLocalTime(int64_t localTime) { set(mLocalTime, localTime); }
  // XQMessage::XQMessageDirection: 0 sent, 1 received.
  int msgDirection() const { return get(mMsgDirection); }
  void setMsgDirection(int direction) { set(mMsgDirection, direction); }
  // Bytes of the message on the wire, of its attachment file and of its thumbnail file.
  int64_t msgSize() const { return get(mMsgSize); }
  void setMsgSize(int64_t size) { set(mMsgSize, size); }
  int64_t attachmentSize() const { return get(mAttachmentSize); }
  void setAttachmentSize(int64_t size) { set(mAttachmentSize, size); }
  int64_t thumbnailSize() const { return get(mThumbnailSize); }
  void setThumbnailSize(int64_t size) { set(mThumbnailSize, size); }

 private:
  template <typename Field>
  Field get(const Field& field) const {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return field;
  }
  template <typename Field, typename Value>
  void set(Field& field, const Value& value) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    field = value;
  }

  mutable std::recursive_mutex mMutex;
  std::string mMsgId;
  std::string mFrom;
  std::string mTo;
  std::string mConversationId;
  int mChatType = 0;
  int mMsgType = 0;
  int64_t mTimestamp = 0;
  int64_t mLocalTime = 0;
  int mMsgDirection = 0;
  int64_t mMsgSize = 0;
  int64_t mAttachmentSize = 0;
  int64_t mThumbnailSize = 0;
};

}  // namespace tenvik
