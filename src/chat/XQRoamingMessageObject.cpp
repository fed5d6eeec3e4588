/*
 * Holds one conversation's fetched history in a map ordered by numeric id and hands it out in
 * pages by position. beginFetch and endFetch bracket a fetch, while the cursor and the last-page
 * flag record where the history stands for the next one. Insertion, paging, cursor and flags share
 * one recursive lock, so a caller already holding objectLock may call them.
 */
#include "src/chat/XQRoamingMessageObject.h"

#include "foundation/XQStringUtil.h"
#include "src/message/XQMessage.h"

namespace tenvik {

XQRoamingMessageObject::~XQRoamingMessageObject() { clearAllMessage(); }

void XQRoamingMessageObject::insertMessage(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  std::lock_guard<std::recursive_mutex> guard(mLock);
  // The id is read before the move below gives |message| away. Numeric keys put 9 before 10, which
  // text order would not.
  const auto key = XQStringUtil::convertFromString<unsigned long long>(message->msgId());
  mMessages.insert({key, std::move(message)});
}

void XQRoamingMessageObject::clearAllMessage() { mMessages.clear(); }

std::vector<std::shared_ptr<XQMessage>> XQRoamingMessageObject::getMessagesAfterIndex(int start, int count,
                                                                                      bool remove) {
  std::vector<std::shared_ptr<XQMessage>> messages;
  if (start < 0 || count <= 0) return messages;
  std::lock_guard<std::recursive_mutex> guard(mLock);
  // With four messages, |start| 1 and |count| 2 give the second and third; after a removing call,
  // the next page begins at the same |start|.
  mMessages.runLocked([&] {
    auto position = mMessages.begin();
    for (int skipped = 0; skipped < start && position != mMessages.end(); ++skipped) ++position;
    while (position != mMessages.end() && static_cast<int>(messages.size()) < count) {
      messages.push_back(position->second);
      position = remove ? mMessages.erase(position) : std::next(position);
    }
  });
  return messages;
}

void XQRoamingMessageObject::setRoamingKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  mRoamingKey = key;
}

std::string XQRoamingMessageObject::getRoamingKey() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  return mRoamingKey;
}

void XQRoamingMessageObject::setLastPage(bool lastPage) {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  mLastPage = lastPage;
}

bool XQRoamingMessageObject::isLastPage() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  return mLastPage;
}

// Test and set share one lock, so of two competing callers only one gets true; it must call
// endFetch, or later calls keep getting false.
bool XQRoamingMessageObject::beginFetch() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  if (mFetchRunning) return false;
  mFetchRunning = true;
  return true;
}

void XQRoamingMessageObject::endFetch() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  mFetchRunning = false;
}

bool XQRoamingMessageObject::isFetchRunning() {
  std::lock_guard<std::recursive_mutex> guard(mLock);
  return mFetchRunning;
}

}  // namespace tenvik
