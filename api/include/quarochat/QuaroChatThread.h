#pragma once
// A chat thread, a sub-conversation opened under one message of a group, and a change notice
// about one. Both are read-only views (the thread's local name aside) of the library's live
// record: every read answers from the record at the time of the call. The thread manager hands
// threads out, its delegate gets the notices, and a message gives the thread started from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quarochat {

class QuaroChatMessage;

class QuaroChatThread {
 public:
  // The library's record behind a thread (and a thread notice); hosts never see inside it.
  class Core;

  // A thread over |core| (null: the getters read their empty values). Only the library can make
  // a Core; hosts get threads from the thread manager and from messages.
  explicit QuaroChatThread(std::unique_ptr<Core> core);
  ~QuaroChatThread();
  QuaroChatThread(const QuaroChatThread&) = delete;
  QuaroChatThread& operator=(const QuaroChatThread&) = delete;

  // The thread's id and name; none without a record or when the text is not valid UTF-8.
  std::optional<std::string> threadId() const;
  std::optional<std::string> threadName() const;
  // Renames the thread in this library's record only (nothing is sent: the thread manager's
  // updateChatThreadName renames it for everyone); an empty name changes nothing.
  void setThreadName(const std::string& name);
  // The creator; none without a record.
  std::optional<std::string> owner() const;
  // The id of the message the thread was started from, and of the group it belongs to.
  std::string messageId() const;
  std::string parentId() const;
  int32_t membersCount() const;
  int32_t messageCount() const;
  // ms since 1970.
  int64_t createAt() const;
  // A new message over the record's last message; null when there is none.
  std::shared_ptr<QuaroChatMessage> lastMessage() const;
  // The id a notice about the thread was addressed to.
  std::string to() const;

 private:
  friend class QuaroChatCoreAccess;
  std::unique_ptr<Core> mCore;
};

// What a thread notice says happened, from the service's operation text.
enum class QuaroChatThreadOperation : uint32_t {
  None = 0,       // any other text
  Create = 1,     // "create"
  Update = 2,     // "update"
  Delete = 3,     // "delete"
  UpdateMsg = 4,  // "update_msg": a new last message
};

class QuaroChatThreadEvent {
 public:
  // A notice over |core| (may be null); made by the library.
  explicit QuaroChatThreadEvent(std::unique_ptr<QuaroChatThread::Core> core);
  ~QuaroChatThreadEvent();
  QuaroChatThreadEvent(const QuaroChatThreadEvent&) = delete;
  QuaroChatThreadEvent& operator=(const QuaroChatThreadEvent&) = delete;

  // The operation text matched exactly; None for any other text and without a record.
  QuaroChatThreadOperation type() const;
  // Who made the change; "" without a record.
  std::string from() const;
  // A new thread over the same record; null without one.
  std::shared_ptr<QuaroChatThread> chatThread() const;

 private:
  friend class QuaroChatCoreAccess;
  std::unique_ptr<QuaroChatThread::Core> mCore;
};

}  // namespace quarochat
