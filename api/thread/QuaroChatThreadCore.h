#pragma once
// The library's side of a public thread and thread notice: the core thread record they wrap, and
// how the thread manager, its bridge and messages make them over core records.
#include <memory>
#include <utility>

#include "quarochat/QuaroChatThread.h"
#include "src/message/XQThreadEvent.h"

namespace quarochat {

class QuaroChatThread::Core {
 public:
  explicit Core(std::shared_ptr<tenvik::XQThreadEvent> record) : mRecord(std::move(record)) {}
  // The core record; may be null.
  const std::shared_ptr<tenvik::XQThreadEvent>& record() const { return mRecord; }

 private:
  const std::shared_ptr<tenvik::XQThreadEvent> mRecord;
};

}  // namespace quarochat

namespace quaro {

// A new public thread over |record|; null when |record| is null.
inline std::shared_ptr<quarochat::QuaroChatThread> threadWithCoreImpl(std::shared_ptr<tenvik::XQThreadEvent> record) {
  if (!record) return nullptr;
  return std::make_shared<quarochat::QuaroChatThread>(
      std::make_unique<quarochat::QuaroChatThread::Core>(std::move(record)));
}

// A new public notice over |record|, also when it is null.
inline std::shared_ptr<quarochat::QuaroChatThreadEvent> threadEventWithCoreImpl(
    std::shared_ptr<tenvik::XQThreadEvent> record) {
  return std::make_shared<quarochat::QuaroChatThreadEvent>(
      std::make_unique<quarochat::QuaroChatThread::Core>(std::move(record)));
}

}  // namespace quaro
