#pragma once
// One change notice about a chat thread, read live from the core record it wraps: what changed,
// who changed it and the thread. The thread bridge hands it to the delegates.
#include <memory>
#include <string>

#include "api/QuaroChatThread.h"

namespace quaro {

enum QuaroChatThreadOperation : unsigned long {
  QuaroChatThreadOperationNone = 0,
  QuaroChatThreadOperationCreate = 1,
  QuaroChatThreadOperationUpdate = 2,
  QuaroChatThreadOperationDelete = 3,
  QuaroChatThreadOperationUpdateMsg = 4,
};

class QuaroChatThreadEvent {
 public:
  explicit QuaroChatThreadEvent(std::shared_ptr<tenvik::XQThreadEvent> impl) : mImpl(std::move(impl)) {}

  // A new event over |impl|, also when it is null.
  static std::shared_ptr<QuaroChatThreadEvent> threadEventWithCoreImpl(
      const std::shared_ptr<tenvik::XQThreadEvent>& impl) {
    return std::make_shared<QuaroChatThreadEvent>(impl);
  }

  const std::shared_ptr<tenvik::XQThreadEvent>& impl() const { return mImpl; }
  void setImpl(std::shared_ptr<tenvik::XQThreadEvent> impl) { mImpl = std::move(impl); }

  // The record's operation text matched exactly: "create", "update", "delete", "update_msg";
  // any other text (and a missing record) gives None.
  QuaroChatThreadOperation type() const;
  // Who made the change; "" without a record.
  std::string from() const;
  // A new thread over the same record, or null without one.
  std::shared_ptr<QuaroChatThread> chatThread() const { return QuaroChatThread::threadWithCoreImpl(mImpl); }

 private:
  std::shared_ptr<tenvik::XQThreadEvent> mImpl;
};

}  // namespace quaro
