#pragma once
// One chat thread, a sub-conversation opened under a group message, read live from the core
// thread record it wraps. The thread manager returns it and a message gives the thread started
// from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tenvik {
class XQThreadEvent;
}

namespace quarochat {
class QuaroChatMessage;
}

namespace quaro {

using quarochat::QuaroChatMessage;

class QuaroChatThread {
 public:
  // A thread over |impl| (shared, not copied); use threadWithCoreImpl.
  explicit QuaroChatThread(std::shared_ptr<tenvik::XQThreadEvent> impl) : mImpl(std::move(impl)) {}

  // A new thread over |impl|, or null when |impl| is null.
  static std::shared_ptr<QuaroChatThread> threadWithCoreImpl(const std::shared_ptr<tenvik::XQThreadEvent>& impl);

  const std::shared_ptr<tenvik::XQThreadEvent>& impl() const { return mImpl; }
  void setImpl(std::shared_ptr<tenvik::XQThreadEvent> impl) { mImpl = std::move(impl); }

  // The thread's id and name; nothing when the record is missing or the text is not valid UTF-8
  // (the thread bridge drops such events).
  std::optional<std::string> threadId() const;
  std::optional<std::string> threadName() const;
  // Renames the local record (nothing is sent); an empty name changes nothing.
  void setThreadName(const std::string& name);
  // The creator.
  std::optional<std::string> owner() const;
  // The id of the message the thread was started from, and of its group.
  std::string messageId() const;
  std::string parentId() const;
  int32_t membersCount() const;
  int32_t messageCount() const;
  // The creation time in milliseconds.
  int64_t createAt() const;
  // A new message over the record's last message, or null.
  std::shared_ptr<QuaroChatMessage> lastMessage() const;
  // The id an event about the thread was addressed to.
  std::string to() const;

 private:
  std::shared_ptr<tenvik::XQThreadEvent> mImpl;
};

}  // namespace quaro
