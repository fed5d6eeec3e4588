/*
 * Tracks messages between the start and the end of their send, and keeps the pinned messages and
 * the history objects beside them, each map under its own lock. A look-up by id tries the pool
 * first and then the store. At logout the sweep fails what is still pending, writes the stored
 * statuses, marks the messages it failed and empties the pool. A send that is still running learns
 * of this through the mark, and the status change under the pool's lock decides which side reports
 * the failure.
 */
#include "src/chat/XQMessagePool.h"

#include <algorithm>

#include "src/message/XQFetchMessageOption.h"
#include "src/message/XQMessage.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

XQMessagePool::XQMessagePool(std::shared_ptr<XQDatabase> database) : mDatabase(std::move(database)) {}

XQMessagePool::~XQMessagePool() { clearRoamingMessageObjects(); }

void XQMessagePool::insertMessageToPool(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  mPool.runLocked([&] { mPool.insert({message->msgId(), message}); });
}

void XQMessagePool::eraseMessageFromPool(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  mPool.runLocked([&] {
    if (mPool.erase(message->msgId()) > 0) return;
    // The server's id replaced the local one during the send; the entry is still under the id
    // the message had when it was pooled.
    for (auto entry = mPool.begin(); entry != mPool.end(); ++entry) {
      if (entry->second == message) {
        mPool.erase(entry);
        return;
      }
    }
  });
}

std::shared_ptr<XQMessage> XQMessagePool::findMessage(const std::string& msgId) {
  std::shared_ptr<XQMessage> found;
  mPool.runLocked([&] {
    const auto entry = mPool.find(msgId);
    if (entry != mPool.end()) found = entry->second;
  });
  // The store is read after the pool's lock has been released, so a slow read does not hold up the
  // sends.
  if (found || !mDatabase) return found;
  found = mDatabase->loadMessage(msgId, false);
  if (!found) found = mDatabase->loadMessage(msgId, true);
  return found;
}

bool XQMessagePool::isPooled(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  bool pooled = false;
  mPool.runLocked([&] {
    const auto entry = mPool.find(message->msgId());
    if (entry != mPool.end() && entry->second == message) {
      pooled = true;
      return;
    }
    // The id may have changed since the message was pooled, so a miss under the current id is
    // followed by a scan for the same object.
    pooled = std::any_of(mPool.begin(), mPool.end(), [&](const auto& held) { return held.second == message; });
  });
  return pooled;
}

bool XQMessagePool::takeEndedBySweep(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  bool marked = false;
  // The set orders its entries by ownership, so a mark matches this very object whatever its id is
  // now. It has no lock of its own and is touched under mPool's.
  mPool.runLocked([&] { marked = mEndedBySweep.erase(message) > 0; });
  return marked;
}

bool XQMessagePool::endedBySweep(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  bool marked = false;
  mPool.runLocked([&] { marked = mEndedBySweep.count(message) > 0; });
  return marked;
}

bool XQMessagePool::failIfInFlight(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  bool failed = false;
  // Test and change happen under the lock the sweep holds too. If the sweep came first, the status
  // is already FAILED here and the answer is false.
  mPool.runLocked([&] {
    const auto status = message->status();
    if (status != XQMessage::NEW && status != XQMessage::DELIVERING) return;
    message->setStatus(XQMessage::FAILED);
    failed = true;
  });
  return failed;
}

XQMessagePool::MessageList XQMessagePool::failPooledMessagesOnDestroy() {
  MessageList failed;
  // Filled only when there is a database, which is why the call after the locked part needs no
  // null test.
  std::vector<std::pair<std::string, bool>> unsettled;
  mPool.runLocked([&] {
    // Marks that no send took are dropped once their message is gone, or they would pile up from
    // one logout to the next.
    for (auto mark = mEndedBySweep.begin(); mark != mEndedBySweep.end();) {
      mark = mark->expired() ? mEndedBySweep.erase(mark) : std::next(mark);
    }
    for (auto& [id, message] : mPool) {
      if (!message) continue;
      const auto status = message->status();
      const bool ended = status == XQMessage::NEW || status == XQMessage::DELIVERING;
      if (ended) {
        // The status changes before updateMessage below, which gets the message itself to write
        // from.
        message->setStatus(XQMessage::FAILED);
        failed.push_back(message);
        mEndedBySweep.insert(message);
      }
      // A send that failed its message itself as the login ended left the row to this sweep too.
      const bool failedNow = message->status() == XQMessage::FAILED;
      // A refused write is noted only for a failed message whose row exists. One that was sent
      // successfully is left out, since the next open would wrongly turn its row to failed.
      if (mDatabase && !mDatabase->updateMessage(message, XQDatabase::UPDATE_STATUS) && failedNow &&
          mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) {
        unsettled.emplace_back(message->msgId(), message->isThread());
      }
    }
    mPool.clear();
  });
  // A row the store refused to write failed would read as a send under way for ever: the next
  // open of the store writes it failed (its sender has heard of the failure already).
  if (!unsettled.empty()) mDatabase->leaveSendsUnsettled(unsettled);
  return failed;
}

void XQMessagePool::removeMessagesBeforeTimestamp(int64_t timestampMs) {
  mPool.runLocked([&] {
    for (auto entry = mPool.begin(); entry != mPool.end();) {
      // The limit itself stays: with 1000, a message stamped 999 goes and one stamped 1000
      // remains. Null entries are left alone.
      if (entry->second && entry->second->timestamp() < timestampMs) {
        entry = mPool.erase(entry);
      } else {
        ++entry;
      }
    }
  });
}

std::shared_ptr<XQMessage> XQMessagePool::getPinnedMessage(const std::string& msgId, const MessageLookup& lookup) {
  // The look-up runs before the pinned map is locked, so it may take other locks without nesting
  // them in this one.
  if (lookup) {
    if (auto message = lookup(msgId)) return message;
  }
  std::shared_ptr<XQMessage> pinned;
  mPinned.runLocked([&] {
    const auto entry = mPinned.find(msgId);
    if (entry != mPinned.end()) pinned = entry->second;
  });
  return pinned;
}

std::shared_ptr<XQRoamingMessageObject> XQMessagePool::getRoamingMessageObjectWithConversationId(
    const std::string& conversationId, bool create) {
  std::shared_ptr<XQRoamingMessageObject> object;
  // Finding and inserting under one lock gives two threads that ask for the same conversation the
  // same object.
  mHistory.runLocked([&] {
    const auto entry = mHistory.find(conversationId);
    if (entry != mHistory.end()) {
      object = entry->second;
    } else if (create) {
      object = std::make_shared<XQRoamingMessageObject>();
      mHistory.insert({conversationId, object});
    }
  });
  return object;
}

void XQMessagePool::clearRoamingMessageObjects() {
  mHistory.runLocked([&] {
    for (auto& [id, object] : mHistory) {
      // A caller may still hold the object, so it is emptied and not just released from the cache.
      if (object) object->clearAllMessage();
      object.reset();
    }
    mHistory.clear();
  });
}

void XQMessagePool::sortHistoryMessages(MessageList& messages, const XQFetchMessageOption* option) {
  if (option != nullptr && option->direction != 0) return;
  std::stable_sort(messages.begin(), messages.end(),
                   [](const std::shared_ptr<XQMessage>& a, const std::shared_ptr<XQMessage>& b) {
                     // Two nulls compare as equal, which keeps this a valid strict ordering.
                     // Stamps 30, null, 10 come out as 10, 30, null, and equal stamps keep their
                     // incoming order.
                     if (!a || !b) return a != nullptr && b == nullptr;
                     return a->timestamp() < b->timestamp();
                   });
}

}  // namespace tenvik
