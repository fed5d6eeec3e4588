#pragma once
// The cache of the logged-in user's conversation objects, owned by the messaging manager: one
// shared object per conversation id (ordinary and chat-thread conversations apart), made on
// demand, the whole list read from the store once, and the writes of pin, mark, remind type and
// unread counts. Its one-thread queue "ConversationTaskQueue" runs the conversations' deferred
// store writes. Every operation runs on the caller's thread.
//
// Locks: the load lock serialises the list loads and the marking of all conversations; each
// cache is an XQMap with its own lock. Order: load lock, ordinary cache, thread cache, store;
// every load holds the ordinary cache's lock around the store's loader, which takes it again.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQMap.h"
#include "src/store/XQConversation.h"
#include "src/store/XQConversationManagerListener.h"

namespace tenvik {

class XQDatabase;
class XQError;
class XQTaskQueue;

class XQConversationManager {
 public:
  using ConversationList = std::vector<std::shared_ptr<XQConversation>>;
  using ConversationMap = XQMap<std::string, std::shared_ptr<XQConversation>>;
  using Filter = std::function<bool(std::shared_ptr<XQConversation>)>;

  // A manager telling |listener| (may be null, not owned) of list changes, over |database|.
  XQConversationManager(XQConversationManagerListener* listener, std::shared_ptr<XQDatabase> database);
  virtual ~XQConversationManager();
  XQConversationManager(const XQConversationManager&) = delete;
  XQConversationManager& operator=(const XQConversationManager&) = delete;

  // The cached conversation |conversationId| (any case) of kind |type|, a thread conversation
  // with |isThread|; when none is cached and |createIfNotExist|, a new one filled from the store,
  // which with |insertToDB| (ordinary conversations only) is also stored and cached. Null for an
  // empty id. The first ordinary look-up loads the list when the options load it automatically.
  std::shared_ptr<XQConversation> conversationWithType(const std::string& conversationId,
                                                       XQConversation::XQConversationType type,
                                                       bool createIfNotExist, bool insertToDB, bool isThread);
  // A cached conversation, ordinary first, then thread; never creates one.
  std::shared_ptr<XQConversation> getExistConversation(const std::string& conversationId,
                                                       XQConversation::XQConversationType type);
  // The ordinary conversations, loaded from the store on first use when the options say so;
  // with |sort| pinned ones first, then newest latest message first.
  ConversationList getConversations(bool sort);
  // Sorts |conversations| in place as getConversations does.
  void sortConversations(ConversationList& conversations);
  // Reads the conversation list from the store into the cache (emptied first with |clear|);
  // only the conversations |filter| accepts (all when empty) are returned.
  ConversationList loadAllConversationsFromDB(const Filter& filter, bool clear);
  // The same while holding the ordinary cache's lock throughout.
  ConversationList loadAllConversationsFromDBByFilter(const Filter& filter, bool clear);
  // Stores the remind type |remindType| (0 all, 1 mentions, 2 none) of |conversationId|, in
  // whatever letter case it is written, and gives it to the cached conversation; false when the
  // store refused the row.
  bool updateConversation(const std::string& conversationId, unsigned int remindType);
  // Removes the conversation from the store (with its messages when |isRemoveMessages|) and the
  // cache; false when the store could not delete it (or there is no store). A conversation the
  // store refused to delete stays cached and its listeners hear nothing.
  bool removeConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread);
  // The same for each of |conversations|; false when any store deletion failed.
  bool removeConversations(const ConversationList& conversations, bool isRemoveMessages);
  // Stores |conversation| (a new row, or the mark and pin of a cached one) and caches it in place
  // of a cached object; false for a thread conversation or a failed write. |refused|, when given,
  // tells whether the store refused the write (false also when a cached one has no row to change).
  bool insertOrUpdateConversation(std::shared_ptr<XQConversation> conversation, bool* refused = nullptr);
  // Pins or unpins |conversation| as of |timeMs| and stores it; false when the store refused the
  // write: the conversation is then left with the pin state and time its row holds, so the change
  // can be made again. A conversation without a row keeps the change in memory.
  bool storePin(const std::shared_ptr<XQConversation>& conversation, bool isPinned, long long timeMs);
  // insertOrUpdateConversation for each, stopping at the first write the store refuses (false).
  bool insertOrUpdateConversations(const ConversationList& conversations);
  // Sets every stored and cached unread count to 0 (|error| tells the store's result); the
  // messages are marked read on the conversation queue afterwards.
  void markAllConversationsAsRead(XQError& error, bool isThread);
  // Sets the cached unread counts of the thread or ordinary conversations to 0; nothing stored.
  void resetConversationsUnreadMessagesCount(bool isThread);
  // Empties both caches; the list counts as loaded as before.
  void releaseCachedConversations();
  // Runs the writes already queued (their callers were told they succeeded), waiting at most
  // |drainLimit| for them, drops what is still queued then and empties both caches; the next
  // look-up loads the list again.
  void clearCachedConversations(std::chrono::milliseconds drainLimit = std::chrono::seconds(10));
  void setDbLoaded(bool loaded) { mDbLoaded = loaded; }
  bool isDbLoaded() const { return mDbLoaded; }
  // Tells the listener the cached ordinary conversations, on the calling thread.
  void callbackUpdateConversationList();

  const std::shared_ptr<XQTaskQueue>& taskQueue() const { return mTaskQueue; }

 private:
  // A new conversation over the store, given the conversation queue.
  std::shared_ptr<XQConversation> makeConversation(const std::string& conversationId,
                                                   XQConversation::XQConversationType type, bool isThread);
  // The object |cache| holds under |key|, or null.
  static std::shared_ptr<XQConversation> cached(ConversationMap& cache, const std::string& key);
  // Whether the options order messages by server time (also without options).
  bool sortsByServerTime() const;

  XQConversationManagerListener* mListener;
  ConversationMap mConversations;
  ConversationMap mThreadConversations;
  std::shared_ptr<XQDatabase> mDatabase;
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  std::recursive_mutex mLoadMutex;
  std::atomic<bool> mDbLoaded{false};
  // A load of the list came back cut short (the store could not read it whole): the next one
  // keeps the cached objects, so a conversation stays one object while the store is retried.
  std::atomic<bool> mDbLoadFailed{false};
};

}  // namespace tenvik
