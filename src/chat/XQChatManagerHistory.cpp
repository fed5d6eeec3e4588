// History pages of one conversation: roaming pulls over the chat connection (the answers come
// back through the receive path into the conversation's roaming cache) and the REST history
// query. Only one pull of a conversation runs at a time: a second one waits for the first and
// then runs with a fresh cache, so it never answers an empty page for a conversation that has
// history. The REST query uses no cache and waits for no pull.
#include <algorithm>

#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/Message.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerConversationServices.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQRoamingMessageObject.h"
#include "src/chat/XQServerHistoryFetcher.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQTextMessageBody.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"
#include "src/store/XQStatisticsManagerInterface.h"

namespace tenvik {

namespace {

// A server that keeps answering without messages, a next key or the last-page flag would make a
// fetch pull for ever; a fetch stops after this many pulls with an error (303), never with a
// short page that would read as the end of the history.
constexpr int kHistoryMaxPulls = 64;

// Holds the fetch slot of one conversation: waits while another fetch of it runs.
class HistoryFetchSlot {
 public:
  // Waits until no fetch of |key| runs, then enters |key| under the same lock, so two waiters
  // woken together cannot both take the slot. Fetches of different keys do not hold each other up.
  // The wait has no time limit, and a thread that already holds the slot of a key would wait for
  // itself if it asked for that key again.
  HistoryFetchSlot(std::mutex& mutex, std::condition_variable& done, std::set<std::string>& running,
                   std::string key)
      : mMutex(mutex), mDone(done), mRunning(running), mKey(std::move(key)) {
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [this] { return mRunning.count(mKey) == 0; });
    mRunning.insert(mKey);
  }
  ~HistoryFetchSlot() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRunning.erase(mKey);
    }
    // Waiters for different conversations share this condition variable. With notify_one the
    // wake-up could go to a waiter of another key, which would sleep again while the one that
    // could run is not told.
    mDone.notify_all();
  }
  HistoryFetchSlot(const HistoryFetchSlot&) = delete;
  HistoryFetchSlot& operator=(const HistoryFetchSlot&) = delete;

 private:
  // The mutex, the condition variable and the set are references, so their owner must outlive the
  // slot; only the key is kept by value.
  std::mutex& mMutex;
  std::condition_variable& mDone;
  std::set<std::string>& mRunning;
  std::string mKey;
};

}  // namespace

// A page size right after |error| selects this REST query; a message id in that place selects the
// roaming pull below.
XQChatManager::MessagePage XQChatManager::fetchHistoryMessages(const std::string& conversationId,
                                                               XQConversation::XQConversationType type,
                                                               XQError& error, int pageSize, std::string cursor,
                                                               std::shared_ptr<XQFetchMessageOption> option) {
  return mConversationServices->serverHistory->fetchHistoryMessages(conversationId, type, error, pageSize, cursor,
                                                                   option);
}

// Blocks the calling thread until the page is complete or has failed. An empty result is ambiguous
// by itself: |error| code 0 means there was nothing to return, another code means the fetch
// failed. Refused arguments return before the slot is taken and before a report is made.
XQChatManager::MessagePage XQChatManager::fetchHistoryMessages(const std::string& conversationId,
                                                               XQConversation::XQConversationType type,
                                                               XQError& error, const std::string& startMsgId,
                                                               int pageSize,
                                                               XQConversation::XQMessageSearchDirection direction) {
  MessagePage result;
  if (conversationId.empty()) {
    error.setErrorCode(205);
    return result;
  }
  if (pageSize < 1) {
    error.setErrorCode(205, "page size must be at least 1");
    return result;
  }
  // Slot and cache are both keyed by the lowercased id, so spellings that differ only in case
  // share them.
  const std::string id = XQStringUtil::lowercaseString(conversationId);
  HistoryFetchSlot slot(mHistoryFetchMutex, mHistoryFetchDone, mHistoryFetchesRunning, id);
  auto cache = mPool->getRoamingMessageObjectWithConversationId(id, true);
  if (!cache->beginFetch()) {
    // Only fetches of this manager take the slot, so the flag is never left over; be safe.
    error.setErrorCode(500, "a history fetch of this conversation is running");
    return result;
  }
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::PLEXO_HISTORYMESSAGES);
  const auto start = std::chrono::steady_clock::now();
  cache->clearAllMessage();
  {
    // Leftovers of the previous fetch would mislead the pull loop: an old last-page flag would end
    // it after one pull, and an old roaming key would replace |startMsgId| in the first request.
    std::lock_guard<std::recursive_mutex> lock(cache->objectLock());
    cache->setLastPage(false);
    cache->setRoamingKey("");
  }
  // A code left in |error| by the caller would otherwise survive two unanswered attempts in place
  // of 301.
  error.setErrorCode(0);
  fetchHistoryFromServer(cache, id, type, error, pageSize, direction, startMsgId, result, report);
  cache->endFetch();
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return result;
}

// Pulls until the cache holds |pageSize| messages, then cuts the page from it. With a page size of
// 20 and a first answer of 12 messages, a second pull asks for 20 again, so the cache may end up
// with 32; getHistoryFromRoamingCache returns 20 of them.
void XQChatManager::fetchHistoryFromServer(const std::shared_ptr<XQRoamingMessageObject>& cache,
                                           const std::string& conversationId, XQConversation::XQConversationType type,
                                           XQError& error, int pageSize,
                                           XQConversation::XQMessageSearchDirection direction,
                                           const std::string& startMsgId, MessagePage& page,
                                           const std::shared_ptr<XQRequestReport>& report) {
  std::string startKey = startMsgId;
  int pulls = 0;
  while (cache->messageCount() < static_cast<size_t>(pageSize)) {
    const std::string next = cache->getRoamingKey();
    // The key is cleared once taken, so a later non-empty key must come from a newer answer. If an
    // answer brings none, the next pull repeats the same |startKey|, which the pull limit bounds.
    if (!next.empty()) {
      startKey = next;
      cache->setRoamingKey("");
    }
    auto pull = XQMessage::createSendMessage(loginUser(), conversationId, std::make_shared<XQTextMessageBody>("roam"),
                                             XQMessage::SINGLE);
    pull->setChatType(static_cast<XQMessage::XQChatType>(type));
    sendRoamingRequest(pull, startKey, pageSize, direction == XQConversation::DOWN, error, report);
    // On the last page a short cache is a valid result: the loop ends below |pageSize| without an
    // error.
    if (cache->isLastPage() || error.mErrorCode != 0) break;
    if (++pulls >= kHistoryMaxPulls) {
      XQLog::error() << "fetchHistoryMessages: too many pulls without the end of the history: " << conversationId;
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
      break;
    }
  }
  if (error.mErrorCode != 0) return;
  MessageList messages;
  if (!getHistoryFromRoamingCache(cache, messages, pageSize, direction, error)) return;
  std::string cursor;
  // A short page leaves the cursor empty, which marks the end. The cursor is the message at the
  // far end in the fetch direction: the last one for DOWN, the first one for UP. A history of
  // exactly |pageSize| messages still gets a cursor, although nothing may follow it.
  if (messages.size() >= static_cast<size_t>(pageSize)) {
    cursor = direction == XQConversation::DOWN ? messages.back()->msgId() : messages.front()->msgId();
  }
  page.result = std::move(messages);
  page.cursor = cursor;
}

// Sends one pull and blocks for its answer, with at most two attempts. A timeout, or a cancelled
// wait whose code is not -1, leads to the next attempt; a logout or a positive answer code ends
// the pull at once.
void XQChatManager::sendRoamingRequest(const std::shared_ptr<XQMessage>& pull, const std::string& startKey,
                                       int pageSize, bool isPositive, XQError& error,
                                       const std::shared_ptr<XQRequestReport>& report) {
  const uint64_t key = startKey.empty() ? 0 : static_cast<uint64_t>(XQTimeUtil::intTimestamp(startKey));
  // Copied under the lock, so the mutex is not held during the long waits and both attempts use
  // the same limits.
  Timings timings;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    timings = mTimings;
  }
  const std::string msgId = pull->msgId();
  bool succeeded = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Checked before each attempt, because the login can end while the previous one waits or
    // reconnects.
    if (!isLoginUser(loginUser())) {
      error.setErrorCode(201);
      return;
    }
    const std::string domain = pull->chatType() == XQMessage::SINGLE && mConfigManager ? mConfigManager->chatDomain()
                                                                                       : std::string();
    protocol::Message item(protocol::JID(pull->to(), mConfigManager ? mConfigManager->appKey() : std::string(),
                                         domain, std::string()),
                           nullptr, static_cast<uint64_t>(XQTimeUtil::intTimestamp(msgId)));
    mOutgoing->translateMessage(*pull, item, std::string(), false);
    int code = 0;
    std::string description;
    std::string host;
    int port = 0;
    const auto started = std::chrono::steady_clock::now();
    // The send is handed to the wait for |msgId| rather than done before it; otherwise a quick
    // answer could arrive while nobody waits for it. Host and port are noted here for the report
    // and stay empty and 0 without a client.
    const int status = mTracker->wait(msgId, code, description, timings.ackWait, [&] {
      if (mChatClient && *mChatClient) {
        host = (*mChatClient)->getDomain();
        port = (*mChatClient)->getPort();
        (*mChatClient)->send(item, key, 0, this, pageSize, isPositive, -1, true);
      }
    });
    if (report) {
      const bool answered = status == XQSemaphoreTracker::kNotified && code == 0;
      report->requestCollectPlexoEvent("Plexo_RoamingReuqest", attempt, XQTimeUtil::millisecondsSince(started),
                                       answered ? 0 : -1, answered ? std::string() : "roamingRquest fail", host, port,
                                       std::string());
    }
    if (status == XQSemaphoreTracker::kCancelled) {
      if (code == -1) {
        error.setErrorCode(201);
        return;
      }
      continue;
    }
    // No answer in time is treated as a broken connection: reconnect, and wait for the result
    // before going on. A logout found here ends the pull with 201.
    if (status == XQSemaphoreTracker::kTimedOut) {
      if (mSessionManager) {
        mSessionManager->reconnect(report);
        if (mSessionManager->waitConnectToServer(timings.connectWaitSeconds) == XQSessionManager::CONNECT_LOGOUT) {
          error.setErrorCode(201);
          return;
        }
      }
      continue;
    }
    // The server did answer, so its refusal is passed on and not tried again.
    if (code > 0) {
      error.setErrorCode(code);
      return;
    }
    error.setErrorCode(0);
    succeeded = true;
    break;
  }
  // Both attempts ended without an answer.
  if (!succeeded && error.mErrorCode == 0) error.setErrorCode(301);
}

// Cuts the page out of the cache and stores what is new in it. On false, |page| is empty and
// |error| has the reason.
bool XQChatManager::getHistoryFromRoamingCache(const std::shared_ptr<XQRoamingMessageObject>& cache,
                                               MessageList& page, int count,
                                               XQConversation::XQMessageSearchDirection direction, XQError& error) {
  MessageList collected;
  {
    std::lock_guard<std::recursive_mutex> lock(cache->objectLock());
    const int total = static_cast<int>(cache->messageCount());
    // UP takes the tail of the cache, DOWN the head. With 32 cached and 20 wanted, UP starts at
    // index 12; with 12 cached the difference is -8 and is raised to 0.
    const int start = direction == XQConversation::UP ? total - count : 0;
    collected = cache->getMessagesAfterIndex(std::max(start, 0), count, true);
  }
  MessageList toStore;
  bool reactionsRefused = false;
  for (const auto& message : collected) {
    page.push_back(message);
    // Command messages and messages already stored are still returned in the page; they are just
    // not written again.
    if (mDatabase && !mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread()) &&
        !isCommandMessage(message)) {
      toStore.push_back(message);
    } else {
      XQMessageCollect::get_instance()->erase(message->msgId());
    }
    // A failed update alone proves nothing, since a new message has no row to update yet. Only a
    // failure on an existing row counts as a refusal.
    if (mDatabase && !message->reactionList().empty() && !mDatabase->updateMessageReaction(message) &&
        mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) {
      reactionsRefused = true;
    }
  }
  // A stored row whose reactions the store refused to rewrite fails the page as a refused new row
  // does: nothing of it is stored or returned.
  if (reactionsRefused) {
    const std::string description = XQDatabase::refusedWriteText("history page");
    XQLog::error() << description;
    error.setErrorCode(XQError::DATABASE_ERROR, description);
  }
  // After refused reactions storePage is not even called, so no new row of this page is written.
  if (reactionsRefused || !XQServerHistoryFetcher::storePage(mDatabase.get(), toStore, error)) {
    for (const auto& message : toStore) XQMessageCollect::get_instance()->erase(message->msgId());
    page.clear();
    return false;
  }
  // Only newly stored messages are counted, so fetching the same page again does not count them
  // twice.
  if (!toStore.empty() && mStatisticsManager) mStatisticsManager->saveReceiveMsgStatisticsList(toStore);
  return true;
}

}  // namespace tenvik
