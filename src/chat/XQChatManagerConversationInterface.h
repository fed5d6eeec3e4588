#pragma once
// The messaging manager's operations on conversations and history as the public layer calls
// them: local conversations and message pages, the server's conversation lists, pins, marks and
// deletions, history pages (roaming over the chat connection and over REST), pinned messages,
// translation, message reports and the log upload. XQChatManagerInterface carries them.
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/XQError.h"
#include "foundation/XQSet.h"
#include "src/message/XQConversationFilter.h"
#include "src/message/XQCursorResultRaw.h"
#include "src/message/XQFetchMessageOption.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageBody.h"
#include "src/store/XQConversation.h"

namespace tenvik {

class XQEncryptProviderInterface;

class XQChatManagerConversationInterface {
 public:
  using ConversationList = std::vector<std::shared_ptr<XQConversation>>;
  using ConversationPage = XQCursorResultRaw<std::shared_ptr<XQConversation>>;
  using MessageList = std::vector<std::shared_ptr<XQMessage>>;
  using MessagePage = XQCursorResultRaw<std::shared_ptr<XQMessage>>;
  using ConversationFilterFn = std::function<bool(std::shared_ptr<XQConversation>)>;

  virtual ~XQChatManagerConversationInterface() = default;

  // ---- Local conversations and messages ----
  virtual void removeConversations(const ConversationList& conversations, bool isRemoveMessages) = 0;
  virtual ConversationList getConversations(bool sort) = 0;
  virtual ConversationList loadAllConversationsFromDB(const ConversationFilterFn& filter, bool clear) = 0;
  virtual void releaseConversationsCache() = 0;
  virtual void markAllConversationsAsRead(XQError& error, bool isThread) = 0;
  virtual bool insertMessages(const MessageList& messages) = 0;
  virtual bool updateParticipant(const std::string& from, const std::string& to) = 0;
  virtual MessageList loadMoreMessages(long long timestamp, XQMessageBody::XQMessageBodyType type, int count,
                                       const std::string& sender,
                                       XQConversation::XQMessageSearchDirection direction) = 0;
  virtual MessageList loadMoreMessages(long long timestamp, XQSet<XQMessageBody::XQMessageBodyType> types, int count,
                                       const std::string& sender,
                                       XQConversation::XQMessageSearchDirection direction) = 0;
  virtual MessageList loadMoreMessages(long long timestamp, const std::string& keywords, int count,
                                       const std::string& sender,
                                       XQConversation::XQMessageSearchDirection direction) = 0;
  virtual MessageList loadMoreMessages(long long timestamp, const std::string& keywords, int count,
                                       const std::string& sender, XQConversation::XQMessageSearchDirection direction,
                                       XQConversation::XQMessageSearchScope scope) = 0;
  virtual bool removeMessagesBeforeTimestamp(long long timestamp) = 0;
  virtual int getMessagesCount() = 0;
  virtual bool removeEarlierHistoryMessages(int count) = 0;
  // Keeps |provider| (owned from now on; replaces and deletes the one held before).
  virtual void setEncryptProvider(XQEncryptProviderInterface* provider) = 0;
  // No provider is used: always null.
  virtual XQEncryptProviderInterface* getEncryptProvider(bool flag) = 0;

  // ---- Conversations on the server ----
  virtual ConversationList getConversationsFromServer(XQError& error) = 0;
  virtual ConversationList getConversationsFromServerWithPage(XQError& error, int pageNumber, int pageSize) = 0;
  virtual ConversationPage getConversationsFromServer(bool pinOnly, const std::string& cursor, int limit,
                                                      XQError& error) = 0;
  virtual ConversationPage getConversationsFromServer(const std::string& cursor,
                                                      std::unique_ptr<XQConversationFilter> filter,
                                                      XQError& error) = 0;
  virtual void pinConversation(const std::string& conversationId, bool isPinned, XQError& error) = 0;
  virtual void markConversation(const std::vector<std::string>& conversationIds, int markType, bool isMarked,
                                XQError& error) = 0;
  virtual std::shared_ptr<XQError> deleteConversationFromServer(const std::string& conversationId,
                                                                XQConversation::XQConversationType type,
                                                                bool isDeleteMessages) = 0;
  virtual void deleteAllMessagesAndConversations(bool clearServerData, XQError& error) = 0;

  // ---- History ----
  // One page of |pageSize| messages of |conversationId| from |startMsgId| towards |direction|,
  // pulled over the chat connection; the cursor of the next page ("" at the end).
  virtual MessagePage fetchHistoryMessages(const std::string& conversationId, XQConversation::XQConversationType type,
                                           XQError& error, const std::string& startMsgId, int pageSize,
                                           XQConversation::XQMessageSearchDirection direction) = 0;
  // One page of the server's history over REST from |cursor|, filtered by |option| (may be null).
  virtual MessagePage fetchHistoryMessages(const std::string& conversationId, XQConversation::XQConversationType type,
                                           XQError& error, int pageSize, std::string cursor,
                                           std::shared_ptr<XQFetchMessageOption> option) = 0;

  // ---- Pinned messages ----
  virtual void pinMessage(const std::string& messageId, bool isPinned, XQError& error) = 0;
  virtual MessageList getPinnedMessagesFromServer(const std::string& conversationId, XQError& error) = 0;

  // ---- Translation, reports, diagnostics ----
  virtual void reportMessage(const std::string& messageId, const std::string& tag, const std::string& reason,
                             XQError& error) = 0;
  virtual std::shared_ptr<XQError> fetchSupportLanguages(
      std::vector<std::tuple<std::string, std::string, std::string>>& languages) = 0;
  virtual std::shared_ptr<XQError> translateMessage(std::shared_ptr<XQMessage> message,
                                                    const std::vector<std::string>& languages) = 0;
  virtual void uploadLog(XQError& error) = 0;
};

}  // namespace tenvik
