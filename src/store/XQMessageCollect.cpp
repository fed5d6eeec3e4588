/*
 * Keeps two maps keyed by message id, one of byte counts and one of upload marks, behind a single
 * recursive mutex. Reads and writes of the maps first ask the statistics switch, which is read
 * afresh each time from the configuration: while it is off, setters store nothing and getters
 * return 0. setConfigManager therefore has to come before any recording. An entry is set and
 * amended while its message is sent, moves to a new id through updateSendMsgId, and goes away
 * through erase or clear.
 */
#include "src/store/XQMessageCollect.h"

#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"

namespace tenvik {

// Never destroyed: a send that a worker thread finishes while the process exits still records
// its size.
XQMessageCollect* XQMessageCollect::get_instance() {
  // Concurrent first calls still construct one object, as the language guarantees for a local
  // static. The static is only a pointer, so no destructor runs for the object at exit.
  static XQMessageCollect* const instance = new XQMessageCollect;
  return instance;
}

XQMessageCollect::~XQMessageCollect() = default;

void XQMessageCollect::setConfigManager(const std::shared_ptr<XQConfigManager>& configManager) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mConfigManager = configManager;
}

bool XQMessageCollect::enableMessageStatistics() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // The shared pointer keeps the configuration manager alive for the length of this call. A
  // manager that is gone or was never set, or one without chat configs, reads as statistics off.
  const std::shared_ptr<XQConfigManager> configManager = mConfigManager.lock();
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  return options && options->enableStatistics;
}

void XQMessageCollect::insertMessage(const std::string& msgId, int64_t size) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || !enableMessageStatistics()) return;
  // Unlike setMsgByteSize, this accepts a size of 0, which makes the message known: after
  // insertMessage(id, 0), a call of setMsgByteSize(id, 512, true) stores 512.
  mMsgSizes.insert_or_assign(msgId, size);
}

void XQMessageCollect::setMsgSize(const std::string& msgId, const std::string& data, bool onlyKnown) {
  setMsgByteSize(msgId, data.size(), onlyKnown);
}

void XQMessageCollect::setMsgByteSize(const std::string& msgId, size_t size, bool onlyKnown) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || size == 0 || !enableMessageStatistics()) return;
  if (onlyKnown && !mMsgSizes.contains(msgId)) return;
  mMsgSizes.insert_or_assign(msgId, static_cast<int64_t>(size));
}

int64_t XQMessageCollect::getMsgSize(const std::string& msgId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || !enableMessageStatistics()) return 0;
  const auto found = mMsgSizes.find(msgId);
  return found == mMsgSizes.end() ? 0 : found->second;
}

void XQMessageCollect::setAttachmentUploadType(const std::string& msgId, int marks) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || !enableMessageStatistics()) return;
  mAttachmentUploadTypes.insert_or_assign(msgId, marks);
}

int XQMessageCollect::getAttachmentUploadType(const std::string& msgId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || !enableMessageStatistics()) return 0;
  const auto found = mAttachmentUploadTypes.find(msgId);
  return found == mAttachmentUploadTypes.end() ? 0 : found->second;
}

void XQMessageCollect::updateAttachmentUploadType(const std::string& msgId, int marks) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || !enableMessageStatistics()) return;
  // Marks are summed, not combined as bits: 1 for the file and then 2 for the thumbnail give 3.
  // Each mark must be added once per message, since 1 added twice gives 2, the value of the
  // thumbnail mark.
  mAttachmentUploadTypes.insert_or_assign(msgId, getAttachmentUploadType(msgId) + marks);
}

void XQMessageCollect::updateSendMsgId(const std::string& oldId, const std::string& newId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (oldId.empty() || newId.empty() || !enableMessageStatistics()) return;
  const auto size = mMsgSizes.find(oldId);
  if (size == mMsgSizes.end()) return;
  // The value is copied out because erasing invalidates the iterator. Erasing before inserting
  // also keeps the entry when both ids are the same.
  const int64_t bytes = size->second;
  mMsgSizes.erase(size);
  mMsgSizes.insert_or_assign(newId, bytes);
  const auto marks = mAttachmentUploadTypes.find(oldId);
  if (marks == mAttachmentUploadTypes.end()) return;
  const int uploaded = marks->second;
  mAttachmentUploadTypes.erase(marks);
  mAttachmentUploadTypes.insert_or_assign(newId, uploaded);
}

void XQMessageCollect::erase(const std::string& msgId) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (msgId.empty() || !enableMessageStatistics() || mMsgSizes.empty()) return;
  mMsgSizes.erase(msgId);
  mAttachmentUploadTypes.erase(msgId);
  XQLog::debug() << "XQMessageCollect::erase msgId: " << msgId << " map size: " << mMsgSizes.size();
  XQLog::debug() << "XQMessageCollect::erase msgId: " << msgId
                 << " attachmentUploadTypeMap size: " << mAttachmentUploadTypes.size();
}

void XQMessageCollect::clear() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!enableMessageStatistics()) return;
  mMsgSizes.clear();
  mAttachmentUploadTypes.clear();
  XQLog::info() << "XQMessageCollect::clear()";
}

}  // namespace tenvik
