#pragma once
// The record of one chat thread, in every role: the thread's details in thread lists, the
// overview a group message carries of the thread started from it, and a thread notification.
// Filled once by its reader or the thread manager, then shared read-only.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tenvik {

class XQMessage;

class XQThreadEvent {
 public:
  XQThreadEvent() = default;
  virtual ~XQThreadEvent() = default;
  XQThreadEvent(const XQThreadEvent&) = delete;
  XQThreadEvent& operator=(const XQThreadEvent&) = delete;

  // Getters take the record's lock and return a copy: a record handed out may still be renamed
  // (by the API's thread object) or updated while others read it.

  // The thread's id.
  std::string threadId() const { return get(mThreadId); }
  // The id of the group message the thread was started from.
  std::string threadMessageId() const { return get(mThreadMessageId); }
  // The id of the group the thread belongs to.
  std::string parentId() const { return get(mParentId); }
  // The user who created the thread.
  std::string owner() const { return get(mOwner); }
  // The thread's name.
  std::string threadName() const { return get(mThreadName); }
  // The sender of the event.
  std::string fromId() const { return get(mFromId); }
  // The receiver of the event.
  std::string toId() const { return get(mToId); }
  // The operation of a notification: "create", "update", "delete" or "update_msg".
  std::string threadOperation() const { return get(mThreadOperation); }
  // The number of messages in the thread.
  int32_t messageCount() const { return get(mMessageCount); }
  // The number of members of the thread.
  int32_t membersCount() const { return get(mMembersCount); }
  // The creation time in milliseconds since 1970.
  int64_t createTimestamp() const { return get(mCreateTimestamp); }
  // The time of the last change in milliseconds since 1970.
  int64_t updateTimestamp() const { return get(mUpdateTimestamp); }
  // The time of the event in milliseconds since 1970.
  int64_t timestamp() const { return get(mTimestamp); }
  // The thread's last message, or null.
  std::shared_ptr<XQMessage> lastMessage() const { return get(mLastMessage); }

  // Each setter replaces one field with its argument, under the record's lock.
  void setThreadId(const std::string& threadId) { set(mThreadId, threadId); }
  void setThreadMessageId(const std::string& messageId) { set(mThreadMessageId, messageId); }
  void setParentId(const std::string& parentId) { set(mParentId, parentId); }
  void setOwner(const std::string& owner) { set(mOwner, owner); }
  void setThreadName(const std::string& name) { set(mThreadName, name); }
  void setThreadFrom(const std::string& fromId) { set(mFromId, fromId); }
  void setThreadTo(const std::string& toId) { set(mToId, toId); }
  void setThreadOperation(const std::string& operation) { set(mThreadOperation, operation); }
  void setMessageCount(int32_t count) { set(mMessageCount, count); }
  void setMembersCount(int32_t count) { set(mMembersCount, count); }
  void setCreateTimestamp(int64_t ms) { set(mCreateTimestamp, ms); }
  void setUpdateTimestamp(int64_t ms) { set(mUpdateTimestamp, ms); }
  void setTimestamp(int64_t ms) { set(mTimestamp, ms); }
  void setLastMessage(std::shared_ptr<XQMessage> message) { set(mLastMessage, std::move(message)); }

 private:
  template <typename Field>
  Field get(const Field& field) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return field;
  }
  template <typename Field, typename Value>
  void set(Field& field, Value&& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    field = std::forward<Value>(value);
  }

  mutable std::recursive_mutex mMutex;
  std::string mThreadId;
  std::string mThreadMessageId;
  std::string mParentId;
  std::string mOwner;
  std::string mThreadName;
  std::string mFromId;
  std::string mToId;
  std::string mThreadOperation;
  int32_t mMessageCount = 0;
  int32_t mMembersCount = 0;
  int64_t mCreateTimestamp = 0;
  int64_t mUpdateTimestamp = 0;
  int64_t mTimestamp = 0;
  std::shared_ptr<XQMessage> mLastMessage;
};

}  // namespace tenvik
