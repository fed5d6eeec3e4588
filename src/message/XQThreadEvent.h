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

  // Getters take no lock: a record is read only once whoever fills it has handed it out.

  // The thread's id.
  const std::string& threadId() const { return mThreadId; }
  // The id of the group message the thread was started from.
  const std::string& threadMessageId() const { return mThreadMessageId; }
  // The id of the group the thread belongs to.
  const std::string& parentId() const { return mParentId; }
  // The user who created the thread.
  const std::string& owner() const { return mOwner; }
  // The thread's name.
  const std::string& threadName() const { return mThreadName; }
  // The sender of the event.
  const std::string& fromId() const { return mFromId; }
  // The receiver of the event.
  const std::string& toId() const { return mToId; }
  // The operation of a notification: "create", "update", "delete" or "update_msg".
  const std::string& threadOperation() const { return mThreadOperation; }
  // The number of messages in the thread.
  int32_t messageCount() const { return mMessageCount; }
  // The number of members of the thread.
  int32_t membersCount() const { return mMembersCount; }
  // The creation time in milliseconds since 1970.
  int64_t createTimestamp() const { return mCreateTimestamp; }
  // The time of the last change in milliseconds since 1970.
  int64_t updateTimestamp() const { return mUpdateTimestamp; }
  // The time of the event in milliseconds since 1970.
  int64_t timestamp() const { return mTimestamp; }
  // The thread's last message, or null.
  std::shared_ptr<XQMessage> lastMessage() const { return mLastMessage; }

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
  template <typename Field, typename Value>
  void set(Field& field, Value&& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    field = std::forward<Value>(value);
  }

  std::recursive_mutex mMutex;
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
