#pragma once
// One page of a conversation's server history over REST, with the optional filters of
// XQFetchMessageOption (direction, time range, sender, body kinds) and the server's cursor of the
// next page. New messages of the page can be stored, are applied to their conversation and get
// their thumbnails fetched in the background; messages already stored come back with their
// receipts merged. The chat manager owns one and calls it from fetchHistoryMessages; the call
// blocks the caller's thread for at most two requests.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/message/XQFetchMessageOption.h"
#include "src/message/XQMessage.h"
#include "src/store/XQConversation.h"

namespace tenvik {

class XQConfigManager;
class XQConversationManager;
class XQDatabase;
class XQHistoryChatManagerInterface;
class XQReceivedMessageTranslator;
class XQSessionLoginStateInterface;

class XQServerHistoryFetcher {
 public:
  using MessageList = std::vector<std::shared_ptr<XQMessage>>;
  using Page = XQCursorResultRaw<std::shared_ptr<XQMessage>>;

  // The services a fetch uses; the two interfaces are not owned and outlive the fetcher.
  struct Services {
    std::shared_ptr<XQConfigManager> configManager;
    std::shared_ptr<XQDatabase> database;
    std::shared_ptr<XQConversationManager> conversationManager;
    std::shared_ptr<XQReceivedMessageTranslator> translator;
    // Queues the background thumbnail download of a fetched message (without progress); no
    // background download when empty.
    std::function<bool(std::shared_ptr<XQMessage>)> queueThumbnailDownload;
    XQSessionLoginStateInterface* session = nullptr;
    XQHistoryChatManagerInterface* chatManager = nullptr;
  };

  // Each request waits this long for the server unless setRequestTimeout changed it.
  static constexpr std::chrono::seconds kRequestTimeout{10};

  explicit XQServerHistoryFetcher(Services services);
  XQServerHistoryFetcher(const XQServerHistoryFetcher&) = delete;
  XQServerHistoryFetcher& operator=(const XQServerHistoryFetcher&) = delete;

  // Asks the server for |pageSize| messages of the conversation |conversationId| of |type| from
  // the cursor |cursor| (empty: the newest end), filtered by |option| (may be null). Returns the
  // page in the server's order with the next cursor ("undefined" when the server gave none);
  // an empty page with "" when |error| is set (201, 4, 202, 204, 300, 303, 505; 3 when the page
  // was to be saved and the store refused it: nothing of it is then applied).
  Page fetchHistoryMessages(const std::string& conversationId, XQConversation::XQConversationType type,
                            XQError& error, int pageSize, const std::string& cursor,
                            const std::shared_ptr<XQFetchMessageOption>& option);

  // Replaces the time-out of each request with |timeout|.
  void setRequestTimeout(std::chrono::seconds timeout) { mRequestTimeout = timeout; }

  // The word the server filters body kind |type| by ("txt" for kinds it has none for).
  static const char* messageTypeWord(XQMessageBody::XQMessageBodyType type);

  // Stores the new messages of a fetched history page (insertMessages, all or none). False, with
  // |error| set to DATABASE_ERROR and the refused-write text (logged), when the open store refuses
  // them: the page is then no result and nothing of it may be applied. True without a store.
  static bool storePage(XQDatabase* database, const MessageList& messages, XQError& error);

 private:
  // Reads the success reply |response| into |page| and applies its new messages; false (with
  // 303) when the reply is not usable, or (with 3) when the page to save was refused.
  bool takePage(const std::string& response, const std::string& conversationId,
                XQConversation::XQConversationType type, const std::shared_ptr<XQFetchMessageOption>& option,
                Page& page, XQError& error);
  // The protocol messages of the "msgs" elements of a reply of the history of |conversationId|,
  // converted; unusable ones skipped, and so are a peer's one-to-one item that names another
  // conversation than the one with him and any message that does not lie in |conversationId|.
  MessageList convertMessages(const std::vector<std::string>& encoded, const std::string& conversationId) const;

  Services mServices;
  std::chrono::seconds mRequestTimeout = kRequestTimeout;
  // Held from a page's check of what the store holds to its conversation's update (no request
  // runs under it): two fetches of the same page at once would both take its messages as new,
  // store them twice and count them twice.
  std::mutex mPageWritesMutex;
};

}  // namespace tenvik
