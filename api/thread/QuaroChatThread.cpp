/*
 * Presents a core thread record as the public thread object, and lets the library get at or
 * replace the record behind public threads and thread notices. Getters fetch the record through
 * one helper and read it afresh on each call, so nothing is cached here. A missing core and a core
 * with a null record are treated alike: getters fall back to none, an empty string, zero or null.
 */
#include "quarochat/QuaroChatThread.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/thread/QuaroChatThreadCore.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQMessage.h"

namespace quarochat {

using quaro::QuaroChatStringUtil;

namespace {

// The record behind |core|, or null.
const tenvik::XQThreadEvent* threadRecordOf(const std::unique_ptr<QuaroChatThread::Core>& core) {
  // The raw pointer is borrowed: it stays valid only while the Core that shares ownership of the
  // record is in place.
  return core ? core->record().get() : nullptr;
}

// |text| when it is valid UTF-8; none otherwise (the thread bridge drops notices it cannot read).
std::optional<std::string> threadStrictText(const std::string& text) {
  if (!QuaroChatStringUtil::isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace

QuaroChatThread::QuaroChatThread(std::unique_ptr<Core> core) : mCore(std::move(core)) {}

// Defined here, where Core is a complete type, because destroying the unique_ptr needs its full
// definition.
QuaroChatThread::~QuaroChatThread() = default;

std::optional<std::string> QuaroChatThread::threadId() const {
  const auto* record = threadRecordOf(mCore);
  return record ? threadStrictText(record->threadId()) : std::nullopt;
}

std::optional<std::string> QuaroChatThread::threadName() const {
  const auto* record = threadRecordOf(mCore);
  return record ? threadStrictText(record->threadName()) : std::nullopt;
}

void QuaroChatThread::setThreadName(const std::string& name) {
  // An empty name is ignored, so this call cannot clear a name. Otherwise the shared core record
  // itself changes, which every other holder of that record sees.
  if (name.empty() || !mCore || !mCore->record()) return;
  mCore->record()->setThreadName(name);
}

std::optional<std::string> QuaroChatThread::owner() const {
  const auto* record = threadRecordOf(mCore);
  if (!record) return std::nullopt;
  return QuaroChatStringUtil::stdToNSString(record->owner());
}

std::string QuaroChatThread::messageId() const {
  const auto* record = threadRecordOf(mCore);
  return record ? QuaroChatStringUtil::stdToNSString(record->threadMessageId()) : std::string();
}

std::string QuaroChatThread::parentId() const {
  const auto* record = threadRecordOf(mCore);
  return record ? QuaroChatStringUtil::stdToNSString(record->parentId()) : std::string();
}

int32_t QuaroChatThread::membersCount() const {
  const auto* record = threadRecordOf(mCore);
  // Zero can mean either no record or a count of zero; the caller cannot tell them apart.
  return record ? record->membersCount() : 0;
}

int32_t QuaroChatThread::messageCount() const {
  const auto* record = threadRecordOf(mCore);
  return record ? record->messageCount() : 0;
}

int64_t QuaroChatThread::createAt() const {
  const auto* record = threadRecordOf(mCore);
  return record ? record->createTimestamp() : 0;
}

std::shared_ptr<QuaroChatMessage> QuaroChatThread::lastMessage() const {
  const auto* record = threadRecordOf(mCore);
  if (!record) return nullptr;
  std::shared_ptr<tenvik::XQMessage> message = record->lastMessage();
  return message ? QuaroChatCoreAccess::initWithCoreMessage(message) : nullptr;
}

std::string QuaroChatThread::to() const {
  const auto* record = threadRecordOf(mCore);
  return record ? QuaroChatStringUtil::stdToNSString(record->toId()) : std::string();
}


std::shared_ptr<tenvik::XQThreadEvent> QuaroChatCoreAccess::impl(const QuaroChatThread& thread) {
  // Hands out shared ownership, so the record can outlive the public thread.
  return thread.mCore ? thread.mCore->record() : nullptr;
}

void QuaroChatCoreAccess::setImpl(QuaroChatThread& thread, const std::shared_ptr<tenvik::XQThreadEvent>& impl) {
  // Core's record pointer is const, so a new record needs a new Core. The old Core is destroyed,
  // which ends any pointer borrowed from it. A null impl still makes a Core, one that reads as
  // having no record.
  thread.mCore = std::make_unique<QuaroChatThread::Core>(impl);
}

std::shared_ptr<tenvik::XQThreadEvent> QuaroChatCoreAccess::impl(const QuaroChatThreadEvent& event) {
  return event.mCore ? event.mCore->record() : nullptr;
}

void QuaroChatCoreAccess::setImpl(QuaroChatThreadEvent& event, const std::shared_ptr<tenvik::XQThreadEvent>& impl) {
  // Notices use the same Core type as threads.
  event.mCore = std::make_unique<QuaroChatThread::Core>(impl);
}

}  // namespace quarochat
