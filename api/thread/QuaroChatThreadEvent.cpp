/*
 * Presents a core thread record as a public notice: what happened, who caused it and the thread
 * concerned, all read from the same record.
 */
#include "api/thread/QuaroChatThreadCore.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatThread.h"

namespace quarochat {

QuaroChatThreadEvent::QuaroChatThreadEvent(std::unique_ptr<QuaroChatThread::Core> core) : mCore(std::move(core)) {}

QuaroChatThreadEvent::~QuaroChatThreadEvent() = default;

QuaroChatThreadOperation QuaroChatThreadEvent::type() const {
  if (!mCore || !mCore->record()) return QuaroChatThreadOperation::None;
  const std::string operation = mCore->record()->threadOperation();
  if (operation == "create") return QuaroChatThreadOperation::Create;
  if (operation == "update") return QuaroChatThreadOperation::Update;
  if (operation == "delete") return QuaroChatThreadOperation::Delete;
  if (operation == "update_msg") return QuaroChatThreadOperation::UpdateMsg;
  // Unknown operation text gives the same result as a missing record.
  return QuaroChatThreadOperation::None;
}

std::string QuaroChatThreadEvent::from() const {
  if (!mCore || !mCore->record()) return std::string();
  return quaro::QuaroChatStringUtil::stdToNSString(mCore->record()->fromId());
}

std::shared_ptr<QuaroChatThread> QuaroChatThreadEvent::chatThread() const {
  // Each call makes a new thread object over the same record, so a name set through one shows in
  // the others; a null record gives null.
  return mCore ? quaro::threadWithCoreImpl(mCore->record()) : nullptr;
}

}  // namespace quarochat
