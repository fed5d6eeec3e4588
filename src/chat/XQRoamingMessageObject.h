#pragma once
// One conversation's messages fetched from the server's history, kept by the messaging manager
// in its history cache: the messages by id in ascending order, the cursor of the next page, and
// the flags of the last page and of a fetch in progress. Shared by std::shared_ptr.
//
// Locks: the object lock first, then the message map's own lock; the flags and the cursor are
// read and written only under the object lock.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQMap.h"

namespace tenvik {

class XQMessage;

class XQRoamingMessageObject {
 public:
  XQRoamingMessageObject() = default;
  // Empties the message map.
  ~XQRoamingMessageObject();
  XQRoamingMessageObject(const XQRoamingMessageObject&) = delete;
  XQRoamingMessageObject& operator=(const XQRoamingMessageObject&) = delete;

  // Adds |message| under its id read as an unsigned decimal number, unless that number is
  // present already (the first message stays).
  void insertMessage(std::shared_ptr<XQMessage> message);
  void clearAllMessage();
  // The messages at positions |start| to |start| + |count| - 1 in ascending id order (fewer
  // near the end); with |remove| they leave the object.
  std::vector<std::shared_ptr<XQMessage>> getMessagesAfterIndex(int start, int count, bool remove);
  size_t messageCount() const { return mMessages.size(); }

  void setRoamingKey(const std::string& key);
  std::string getRoamingKey();
  void setLastPage(bool lastPage);
  bool isLastPage();
  // Marks a history fetch as running; false, changing nothing, when one runs already.
  bool beginFetch();
  void endFetch();
  bool isFetchRunning();
  // The object lock, for a caller that reads or sets several fields as one step.
  std::recursive_mutex& objectLock() { return mLock; }

 private:
  std::recursive_mutex mLock;
  XQMap<unsigned long long, std::shared_ptr<XQMessage>> mMessages;
  std::string mRoamingKey;
  bool mLastPage = false;
  bool mFetchRunning = false;
};

}  // namespace tenvik
