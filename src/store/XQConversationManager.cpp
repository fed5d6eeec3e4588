#include "src/store/XQConversationManager.h"

#include <algorithm>
#include <utility>

#include "foundation/XQCollector.h"
#include "foundation/XQError.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeTag.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace {

constexpr char kQueueName[] = "ConversationTaskQueue";

std::shared_ptr<XQChatConfigs> optionsOf(const std::shared_ptr<XQDatabase>& database) {
  const std::shared_ptr<XQConfigManager> configManager = database ? database->getConfigManager() : nullptr;
  return configManager ? configManager->getChatConfigs() : nullptr;
}

}  // namespace

XQConversationManager::XQConversationManager(XQConversationManagerListener* listener,
                                             std::shared_ptr<XQDatabase> database)
    : mListener(listener), mDatabase(std::move(database)), mTaskQueue(XQTaskQueue::create(1, kQueueName)) {
  // A task the queue cannot place (its own conversations' writes included) is logged by the queue.
  mTaskQueue->setLogFunction([](const std::string& text) { XQLog::info() << text; });
}

XQConversationManager::~XQConversationManager() {
  // Conversations hold the queue too: it goes with its last holder.
  mTaskQueue.reset();
}

std::shared_ptr<XQConversation> XQConversationManager::cached(ConversationMap& cache, const std::string& key) {
  std::shared_ptr<XQConversation> conversation;
  cache.runLocked([&] {
    const auto found = cache.find(key);
    if (found != cache.end()) conversation = found->second;
  });
  return conversation;
}

std::shared_ptr<XQConversation> XQConversationManager::makeConversation(const std::string& conversationId,
                                                                        XQConversation::XQConversationType type,
                                                                        bool isThread) {
  auto conversation = std::make_shared<XQConversation>(conversationId, type, mDatabase, "");
  conversation->conversationPrivate()->setTaskQueue(mTaskQueue);
  if (isThread) conversation->setIsThread(true);
  return conversation;
}

std::shared_ptr<XQConversation> XQConversationManager::conversationWithType(const std::string& conversationId,
                                                                            XQConversation::XQConversationType type,
                                                                            bool createIfNotExist, bool insertToDB,
                                                                            bool isThread) {
  const std::string key = XQStringUtil::lowercaseString(conversationId);
  if (isThread) {
    if (std::shared_ptr<XQConversation> conversation = cached(mThreadConversations, key)) return conversation;
    if (!createIfNotExist || conversationId.empty()) return nullptr;
    std::shared_ptr<XQConversation> conversation = makeConversation(conversationId, type, true);
    if (mDatabase) mDatabase->loadConversationInfo(conversation, true);
    // Two callers may have made the same new conversation: the first one cached is everybody's.
    std::shared_ptr<XQConversation> winner;
    mThreadConversations.runLocked(
        [&] { winner = mThreadConversations.insert({key, conversation}).first->second; });
    return winner;
  }

  if (!mDbLoaded) getConversations(false);
  if (std::shared_ptr<XQConversation> conversation = cached(mConversations, key)) return conversation;
  if (!createIfNotExist || conversationId.empty()) return nullptr;
  std::shared_ptr<XQConversation> conversation = makeConversation(conversationId, type, false);
  if (!insertToDB) {
    if (mDatabase) mDatabase->loadConversationInfo(conversation, false);
    return conversation;
  }
  if (mDatabase) {
    // A row the store refuses (a full disk) is written with the conversation's first messages
    // that it takes: a conversation kept in memory alone would be gone at the next start.
    if (!mDatabase->insertConversation(conversation)) {
      XQLog::error() << "XQConversationManager: the row of " << key << " waits for its first stored message";
      conversation->conversationPrivate()->setRowUnwritten();
    }
    mDatabase->loadConversationInfo(conversation, false);
  }
  std::shared_ptr<XQConversation> winner;
  bool inserted = false;
  mConversations.runLocked([&] {
    const auto result = mConversations.insert({key, conversation});
    winner = result.first->second;
    inserted = result.second;
  });
  if (inserted && mDbLoaded) callbackUpdateConversationList();
  return winner;
}

std::shared_ptr<XQConversation> XQConversationManager::getExistConversation(const std::string& conversationId,
                                                                            XQConversation::XQConversationType type) {
  if (std::shared_ptr<XQConversation> conversation = conversationWithType(conversationId, type, false, false, false)) {
    return conversation;
  }
  return conversationWithType(conversationId, type, false, false, true);
}

XQConversationManager::ConversationList XQConversationManager::getConversations(bool sort) {
  std::lock_guard<std::recursive_mutex> guard(mLoadMutex);
  ConversationList conversations;
  const std::shared_ptr<XQChatConfigs> options = optionsOf(mDatabase);
  bool fromCache = true;
  if (!mDbLoaded && options && options->autoLoadConversations) {
    // A load after one cut short adds to the cached list, which then answers: the rows read and the
    // conversations cached since.
    const bool adds = mDbLoadFailed;
    mConversations.runLocked([&] { conversations = loadAllConversationsFromDB(nullptr, !adds); });
    fromCache = adds;
  }
  if (fromCache) {
    conversations.clear();
    mConversations.runLocked([&] {
      for (const auto& [id, conversation] : mConversations) conversations.push_back(conversation);
    });
  }
  if (sort) sortConversations(conversations);
  return conversations;
}

bool XQConversationManager::sortsByServerTime() const {
  const std::shared_ptr<XQConfigManager> configManager = mDatabase ? mDatabase->getConfigManager() : nullptr;
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  return options == nullptr || options->sortMessageByServerTime;
}

void XQConversationManager::sortConversations(ConversationList& conversations) {
  // Each conversation's sort key is read once: a latest message or pin that changes on another
  // thread during the sort must not make the order contradict itself.
  struct Keyed {
    bool pinned;
    bool hasLatest;
    long long time;
    std::shared_ptr<XQConversation> conversation;
  };
  const bool byServerTime = sortsByServerTime();
  std::vector<Keyed> keyed;
  keyed.reserve(conversations.size());
  for (std::shared_ptr<XQConversation>& conversation : conversations) {
    const std::shared_ptr<XQMessage> latest = conversation ? conversation->latestMessage() : nullptr;
    keyed.push_back({conversation && conversation->isPinned(), latest != nullptr,
                     latest ? (byServerTime ? latest->timestamp() : latest->localTime()) : 0,
                     std::move(conversation)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.hasLatest != b.hasLatest) return a.hasLatest;
    return a.hasLatest && a.time > b.time;
  });
  for (size_t i = 0; i < keyed.size(); ++i) conversations[i] = std::move(keyed[i].conversation);
}

XQConversationManager::ConversationList XQConversationManager::loadAllConversationsFromDB(const Filter& filter,
                                                                                          bool clear) {
  const std::shared_ptr<XQConfigManager> configManager = mDatabase ? mDatabase->getConfigManager() : nullptr;
  if (!configManager || std::as_const(*configManager).userName().empty()) return {};
  XQTimeTag tag;
  tag.startTime = XQTimeTag::now();
  ConversationList conversations;
  // The cache's lock is taken before the store's, as in every other load: the store's loader
  // takes it again for each row it reads.
  mConversations.runLocked([&] {
    // The list never holds thread conversations, and a thread conversation has no row: its unread
    // count and latest message live in the cached object alone, so the thread cache is left as it
    // is (a logout and a deletion of everything still empty it).
    if (clear) mConversations.clear();
    bool loaded = false;
    conversations = mDatabase->loadAllConversationsFromDB(mConversations, loaded, filter, mTaskQueue);
    // A conversation cached meanwhile stays the cached one.
    for (const std::shared_ptr<XQConversation>& conversation : conversations) {
      mConversations.insert({conversation->conversationId(), conversation});
    }
    if (loaded) mDbLoaded = true;
    mDbLoadFailed = !loaded;
  });
  tag.endTime = XQTimeTag::now();
  XQCollector::collectLoadingAllConversations(tag, static_cast<int>(conversations.size()), 0);
  return conversations;
}

XQConversationManager::ConversationList XQConversationManager::loadAllConversationsFromDBByFilter(
    const Filter& filter, bool clear) {
  ConversationList conversations;
  mConversations.runLocked([&] { conversations = loadAllConversationsFromDB(filter, clear); });
  return conversations;
}

bool XQConversationManager::updateConversation(const std::string& conversationId, unsigned int remindType) {
  // Conversations are kept under the lower-case id, whatever case the caller writes it in.
  const std::string key = XQStringUtil::lowercaseString(conversationId);
  const bool stored = !mDatabase || key.empty() || mDatabase->insertConversationNoDisturbInfo(key, remindType);
  // A refused row leaves the conversation showing what its row holds: the caller is told the
  // change was not stored, and the next start reads the row.
  if (!stored) return false;
  for (ConversationMap* cache : {&mThreadConversations, &mConversations}) {
    cache->runLocked([&] {
      const auto found = cache->find(key);
      if (found != cache->end() && found->second) found->second->setRemindType(remindType);
    });
  }
  return true;
}

bool XQConversationManager::removeConversation(const std::string& conversationId, bool isRemoveMessages,
                                               bool isThread) {
  XQLog::info() << "XQConversationManager::removeConversation: " << conversationId
                << " isRemoveMessages: " << (isRemoveMessages ? 1 : 0) << " isThread: " << (isThread ? 1 : 0);
  // Conversations and their messages are kept under the lower-case id, whatever case the caller
  // writes it in.
  const std::string key = XQStringUtil::lowercaseString(conversationId);
  // A thread conversation has no row of its own: only its messages go.
  if (isThread) {
    if (mDatabase) mDatabase->removeConversation(key, isRemoveMessages, isThread);
    mThreadConversations.erase(key);
    return mDatabase != nullptr;
  }
  const bool stored = mDatabase && mDatabase->removeConversation(key, isRemoveMessages, isThread);
  // A conversation whose row the store refused to delete stays as the store holds it.
  if (mDatabase && !stored) return false;
  if (mConversations.erase(key) > 0) callbackUpdateConversationList();
  return stored;
}

bool XQConversationManager::removeConversations(const ConversationList& conversations, bool isRemoveMessages) {
  bool stored = true;
  for (const std::shared_ptr<XQConversation>& conversation : conversations) {
    if (!conversation) continue;
    const bool isThread = conversation->isThread();
    const std::string& conversationId = conversation->conversationId();
    XQLog::info() << "XQConversationManager::removeConversation: " << conversationId
                  << " isRemoveMessages: " << (isRemoveMessages ? 1 : 0) << " isThread: " << (isThread ? 1 : 0);
    if (!mDatabase || (!mDatabase->removeConversation(conversationId, isRemoveMessages, isThread) && !isThread)) {
      stored = false;
    }
    (isThread ? mThreadConversations : mConversations).erase(conversationId);
  }
  if (!conversations.empty()) callbackUpdateConversationList();
  return stored;
}

bool XQConversationManager::insertOrUpdateConversation(std::shared_ptr<XQConversation> conversation, bool* refused) {
  if (refused) *refused = false;
  if (!conversation || conversation->isThread() || !mDatabase) return false;
  const std::string key = XQStringUtil::lowercaseString(conversation->conversationId());
  if (!mConversations.contains(key)) {
    if (!mDatabase->insertConversation(conversation)) {
      if (refused) *refused = true;
      return false;
    }
  } else {
    // The pin is written only after the marks were taken: a row holding a pin that the cached
    // conversation, kept as it was after a refusal, does not show would disagree with it.
    bool markRefused = false;
    mDatabase->updateConversationMark(conversation->conversationId(), conversation->markValue(), &markRefused);
    if (markRefused) {
      if (refused) *refused = true;
      return false;
    }
    if (!mDatabase->updateConversationPinnedStatus(conversation->conversationId(), conversation->isPinned(),
                                                   conversation->innerPinnedTime(), refused)) {
      return false;
    }
  }
  mConversations.insert_or_assign(key, std::move(conversation));
  return true;
}

bool XQConversationManager::storePin(const std::shared_ptr<XQConversation>& conversation, bool isPinned,
                                     long long timeMs) {
  if (!conversation) return true;
  // A conversation with a row gets the pin written first and shown only once the store took it:
  // a reader never sees a pin the store then refuses.
  const std::string key = XQStringUtil::lowercaseString(conversation->conversationId());
  if (!conversation->isThread() && mDatabase && mConversations.contains(key)) {
    bool refused = false;
    if (!mDatabase->updateConversationPinnedStatus(conversation->conversationId(), isPinned, timeMs, &refused) &&
        refused) {
      return false;
    }
    conversation->setPin(isPinned);
    conversation->setPinnedTime(timeMs);
    mConversations.insert_or_assign(key, conversation);
    return true;
  }
  const bool pinnedBefore = conversation->isPinned();
  const long long timeBefore = conversation->innerPinnedTime();
  conversation->setPin(isPinned);
  conversation->setPinnedTime(timeMs);
  bool refused = false;
  if (insertOrUpdateConversation(conversation, &refused) || !refused) return true;
  conversation->setPin(pinnedBefore);
  conversation->setPinnedTime(timeBefore);
  return false;
}

bool XQConversationManager::insertOrUpdateConversations(const ConversationList& conversations) {
  for (const std::shared_ptr<XQConversation>& conversation : conversations) {
    bool refused = false;
    insertOrUpdateConversation(conversation, &refused);
    if (refused) return false;
  }
  return true;
}

void XQConversationManager::markAllConversationsAsRead(XQError& error, bool isThread) {
  std::lock_guard<std::recursive_mutex> guard(mLoadMutex);
  if (!mDatabase) return;
  mDatabase->markAllConversationsAsRead(error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return;
  resetConversationsUnreadMessagesCount(isThread);
  mTaskQueue->tryAddTask([database = mDatabase, isThread] {
    XQLog::debug() << "XQConversationManager::markAllConversationsAsRead isThread =" << (isThread ? 1 : 0);
    database->markAllMessagesAsRead(true, isThread);
  });
}

void XQConversationManager::resetConversationsUnreadMessagesCount(bool isThread) {
  ConversationMap& cache = isThread ? mThreadConversations : mConversations;
  cache.runLocked([&] {
    for (const auto& [id, conversation] : cache) {
      if (conversation) conversation->conversationPrivate()->setUnreadMessagesCount(0);
    }
  });
}

void XQConversationManager::releaseCachedConversations() {
  XQLog::info() << "before XQConversationManager::releaseCachedConversations ,mConversations size= "
                << mConversations.size() << " ,mThreadConversations size = " << mThreadConversations.size();
  mConversations.clear();
  mThreadConversations.clear();
  XQLog::info() << "after XQConversationManager::releaseCachedConversations ,mConversations size= "
                << mConversations.size() << " ,mThreadConversations size = " << mThreadConversations.size();
}

void XQConversationManager::clearCachedConversations(std::chrono::milliseconds drainLimit) {
  // A queued write already answered its caller with success: it reaches the store before the
  // queue is emptied, unless the store stays busy past the limit.
  mTaskQueue->waitUntilQueuedRan(drainLimit);
  mTaskQueue->clearTask();
  releaseCachedConversations();
  mDbLoaded = false;
  mDbLoadFailed = false;
}

void XQConversationManager::callbackUpdateConversationList() {
  if (mListener == nullptr) return;
  ConversationList conversations;
  mConversations.runLocked([&] {
    for (const auto& [id, conversation] : mConversations) conversations.push_back(conversation);
  });
  mListener->onUpdateConversationList(conversations);
}

}  // namespace tenvik
