#pragma once
// The chat manager: sending, resending and downloading messages, receipts, recall and edits,
// reactions, local conversations and searches, server conversations and history, translation,
// reports and pins. Reached with QuaroChatClient::chatManager() once the library is initialised;
// the client owns it. Blocking forms run on the caller's thread; each non-blocking form runs in
// the background and calls its completion (when given) exactly once on the callback executor,
// with an error when the library shut down or the manager is gone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatConversation.h"
#include "quarochat/QuaroChatConversationType.h"
#include "quarochat/QuaroChatCursorResult.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatGroupMessageAck.h"
#include "quarochat/QuaroChatManagerDelegate.h"
#include "quarochat/QuaroChatMessage.h"
#include "quarochat/QuaroChatMessageBody.h"
#include "quarochat/QuaroChatMessageReaction.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// The filter of a server conversation query: conversations carrying |mark|, |pageSize| a page.
struct QuaroChatConversationFilter {
  // Both 0.
  QuaroChatConversationFilter() = default;
  // initWithMark: the mark to search for and the number of conversations a page.
  QuaroChatConversationFilter(int32_t mark, int32_t pageSize) : mark(mark), pageSize(pageSize) {}

  int32_t mark = 0;
  int32_t pageSize = 0;

  friend bool operator==(const QuaroChatConversationFilter&, const QuaroChatConversationFilter&) = default;
};

// The filter of a server history query. The defaults ask for every message.
struct QuaroChatFetchServerMessagesOption {
  std::string from;                                 // sender; empty: any sender
  std::vector<QuaroChatMessageBodyType> msgTypes;   // empty: every type
  int64_t startTime = -1;                           // ms; negative: no lower bound
  int64_t endTime = -1;                             // ms; negative: no upper bound
  QuaroChatMessageSearchDirection direction = QuaroChatMessageSearchDirection::Up;
  bool isSave = false;                              // also store the fetched messages locally

  friend bool operator==(const QuaroChatFetchServerMessagesOption&,
                         const QuaroChatFetchServerMessagesOption&) = default;
};

// One language the server translates into.
struct QuaroChatTranslateLanguage {
  std::string languageCode;
  std::string languageName;
  std::string languageNativeName;

  friend bool operator==(const QuaroChatTranslateLanguage&, const QuaroChatTranslateLanguage&) = default;
};

// A page of the group receipts of one message and the number of receipts in all.
struct QuaroChatGroupMessageAckPage {
  QuaroChatCursorResult<QuaroChatGroupMessageAck> result;
  int32_t totalCount = 0;
};

// One reaction with a page of the users who added it, and the cursor of the next page.
struct QuaroChatMessageReactionDetail {
  std::shared_ptr<QuaroChatMessageReaction> reaction;  // null when the server knows none
  std::string cursor;
};

class IQuaroChatManager {
 public:
  using MessagePtr = std::shared_ptr<QuaroChatMessage>;
  using MessageList = std::vector<MessagePtr>;
  using ConversationPtr = std::shared_ptr<QuaroChatConversation>;
  using ConversationList = std::vector<ConversationPtr>;

  // An attachment transfer's progress in percent.
  using ProgressCallback = std::function<void(int32_t progress)>;
  // The message the operation was given (or made), or the error.
  using MessageCompletion = std::function<void(QuaroChatResult<MessagePtr>)>;
  using MessagesCompletion = std::function<void(QuaroChatResult<MessageList>)>;
  // Empty on success.
  using ErrorCompletion = std::function<void(std::optional<QuaroChatError>)>;
  using ConversationsCompletion = std::function<void(QuaroChatResult<ConversationList>)>;
  using ConversationIdCompletion = std::function<void(QuaroChatResult<std::string>)>;
  using ConversationPageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<ConversationPtr>>)>;
  using MessagePageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<MessagePtr>>)>;
  using GroupAckPageCompletion = std::function<void(QuaroChatResult<QuaroChatGroupMessageAckPage>)>;
  using ReactionListCompletion =
      std::function<void(QuaroChatResult<std::map<std::string, std::vector<std::shared_ptr<QuaroChatMessageReaction>>>>)>;
  using ReactionDetailCompletion = std::function<void(QuaroChatResult<QuaroChatMessageReactionDetail>)>;
  using LanguagesCompletion = std::function<void(QuaroChatResult<std::vector<QuaroChatTranslateLanguage>>)>;
  using CountCompletion = std::function<void(QuaroChatResult<int64_t>)>;

  virtual ~IQuaroChatManager() = default;

  // ---- Delegates ----

  // Registers |delegate| (held weakly), called through |executor| or the callback executor.
  virtual void addDelegate(const std::weak_ptr<QuaroChatManagerDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatManagerDelegate* delegate) = 0;

  // ---- Sending and attachments ----
  // The send path refuses a null message (500 "Invalid message"), a logged-out user (201 "Not
  // login") and a message without content (500 "Message invalid"); a refused message ends with
  // status Failed. Files of image, video, voice, file and combine bodies kept in the library's
  // buffer folder move (images compressed) into the conversation's attachment folder first.

  // Sends |message|: status Delivering at once, then Succeed or Failed. The completion gets the
  // message (whose body shows the server's content when the server replaced it) or the error.
  virtual void sendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) = 0;
  // Sends a message that failed again.
  virtual void resendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) = 0;
  // Downloads the thumbnail of an image or video message; the status does not change.
  virtual void downloadMessageThumbnail(const MessagePtr& message, ProgressCallback progress,
                                        MessageCompletion completion) = 0;
  // Downloads the attachment of a message. With automatic attachment transfer off in the
  // options, both downloads complete at once with the core's download error.
  virtual void downloadMessageAttachment(const MessagePtr& message, ProgressCallback progress,
                                         MessageCompletion completion) = 0;
  // The messages a combined message holds, in their order, downloading its file when needed.
  virtual void downloadAndParseCombineMessage(const MessagePtr& message, MessagesCompletion completion) = 0;
  // Older names of the four operations above; they add nothing.
  virtual void asyncSendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) = 0;
  virtual void asyncResendMessage(const MessagePtr& message, ProgressCallback progress,
                                  MessageCompletion completion) = 0;
  virtual void asyncDownloadMessageThumbnail(const MessagePtr& message, ProgressCallback progress,
                                             MessageCompletion completion) = 0;
  virtual void asyncDownloadMessageAttachments(const MessagePtr& message, ProgressCallback progress,
                                               MessageCompletion completion) = 0;
  // The stored message |messageId|, or null.
  virtual MessagePtr getMessageWithMessageId(const std::string& messageId) = 0;
  // The folder of |conversationId|'s attachments, made when missing; none for an empty id, while
  // no user is logged in, or when the user name or the id is not a plain name.
  virtual std::optional<std::string> getMessageAttachmentPath(const std::string& conversationId) = 0;

  // ---- Receipts, recall, edits, import and update ----
  // A receipt completion confirms the local checks and that the receipt was handed to the
  // connection for sending; it does not confirm that the server or the peer received it.

  // Stores |messages| in the local store.
  [[nodiscard]] virtual std::optional<QuaroChatError> importMessages(const MessageList& messages) = 0;
  virtual void importMessages(const MessageList& messages, ErrorCompletion completion) = 0;
  // Writes the changed |message| to the local store.
  [[nodiscard]] virtual std::optional<QuaroChatError> updateMessage(const MessagePtr& message) = 0;
  virtual void updateMessage(const MessagePtr& message, MessageCompletion completion) = 0;
  // Replaces the content of the sent message |messageId| with |body| (a text body) on the server;
  // the completion gets the edited message.
  virtual void modifyMessage(const std::string& messageId, const std::shared_ptr<QuaroChatMessageBody>& body,
                             MessageCompletion completion) = 0;
  // Sends the read receipt of the received one-to-one |message|.
  virtual void sendMessageReadAck(const MessagePtr& message, MessageCompletion completion) = 0;
  virtual void asyncSendReadAckForMessage(const MessagePtr& message) = 0;
  // The same for the stored message |messageId| (|toUser| is not used: the sender is).
  virtual void sendMessageReadAck(const std::string& messageId, const std::string& toUser,
                                  ErrorCompletion completion) = 0;
  // Sends the read receipt of the group message |messageId| with |content|.
  virtual void sendGroupMessageReadAck(const std::string& messageId, const std::string& groupId,
                                       const std::string& content, ErrorCompletion completion) = 0;
  // Tells the other side that the whole conversation |conversationId| was read.
  virtual void ackConversationRead(const std::string& conversationId, ErrorCompletion completion) = 0;
  // Recalls the sent |message|.
  virtual void recallMessage(const MessagePtr& message, MessageCompletion completion) = 0;
  virtual void recallMessageWithMessageId(const std::string& messageId, ErrorCompletion completion) = 0;
  // The same with an extension text the receivers get with the recall notice.
  virtual void recallMessageWithMessageId(const std::string& messageId, const std::string& ext,
                                          ErrorCompletion completion) = 0;

  // ---- Reactions ----

  virtual void addReaction(const std::string& reaction, const std::string& messageId, ErrorCompletion completion) = 0;
  virtual void removeReaction(const std::string& reaction, const std::string& messageId,
                              ErrorCompletion completion) = 0;
  // The reactions of |messageIds| (of the group |groupId| for group messages), by message id.
  virtual void getReactionList(const std::vector<std::string>& messageIds, const std::string& groupId,
                               QuaroChatType chatType, ReactionListCompletion completion) = 0;
  // One page of the users who added |reaction| to |messageId|, from |cursor| (empty: the first).
  virtual void getReactionDetail(const std::string& messageId, const std::string& reaction, const std::string& cursor,
                                 uint64_t pageSize, ReactionDetailCompletion completion) = 0;

  // ---- Local conversations ----

  // Every stored conversation, unsorted; none while logged out.
  virtual std::optional<ConversationList> getAllConversations() = 0;
  // Every stored conversation, sorted by their latest message when |sort|; none while logged out.
  virtual std::optional<ConversationList> getAllConversations(bool sort) = 0;
  virtual ConversationPtr getConversationWithConvId(const std::string& conversationId) = 0;
  virtual ConversationPtr getConversation(const std::string& conversationId, QuaroChatConversationType type,
                                          bool createIfNotExist) = 0;
  virtual ConversationPtr getConversation(const std::string& conversationId, QuaroChatConversationType type,
                                          bool createIfNotExist, bool isThread) = 0;
  // Removes the conversation (with its messages when |deleteMessages|) from the store and the
  // cache; an empty id or one with nothing stored removes nothing. The error only when the store
  // refused the removal. The non-blocking form also refuses a logged-out user (201) and an empty
  // id (107).
  [[nodiscard]] virtual std::optional<QuaroChatError> deleteConversation(const std::string& conversationId,
                                                                         bool deleteMessages) = 0;
  virtual void deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                                  ConversationIdCompletion completion) = 0;
  // Starts the non-blocking form with no completion and returns at once. That form refuses a
  // logged-out user (201) and an empty list (107), skips entries that hold no conversation of the
  // library, and reports a removal the store refused.
  [[nodiscard]] virtual std::optional<QuaroChatError> deleteConversations(const ConversationList& conversations,
                                                                          bool deleteMessages) = 0;
  virtual void deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                                   ErrorCompletion completion) = 0;
  [[nodiscard]] virtual std::optional<QuaroChatError> importConversations(const ConversationList& conversations) = 0;
  virtual void importConversations(const ConversationList& conversations, ErrorCompletion completion) = 0;
  // The stored conversations for which |filter| answers true (all when it is empty).
  virtual ConversationList filterConversationsFromDB(
      bool cleanCache, const std::function<bool(const ConversationPtr&)>& filter) = 0;
  virtual void cleanConversationsMemoryCache() = 0;
  [[nodiscard]] virtual std::optional<QuaroChatError> markAllConversationsAsRead() = 0;

  // ---- Server conversations, pins and marks ----

  virtual void getConversationsFromServer(ConversationsCompletion completion) = 0;
  // Page |pageNumber| of |pageSize| conversations; both 0 is the whole list. A number above
  // 2147483647 (what the server's paging takes) fails with InvalidParam.
  virtual void getConversationsFromServerByPage(uint64_t pageNumber, uint64_t pageSize,
                                                ConversationsCompletion completion) = 0;
  // A page of up to |pageSize| conversations from |cursor| ("" for the first); the size goes to
  // the server unchanged (0 included: the server decides).
  virtual void getConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                    ConversationPageCompletion completion) = 0;
  virtual void getPinnedConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                          ConversationPageCompletion completion) = 0;
  virtual void getConversationsFromServerWithPinOnly(bool pinOnly, const std::string& cursor, uint8_t pageSize,
                                                     ConversationPageCompletion completion) = 0;
  virtual void getConversationsFromServerWithCursor(const std::string& cursor,
                                                    const std::optional<QuaroChatConversationFilter>& filter,
                                                    ConversationPageCompletion completion) = 0;
  virtual void pinConversation(const std::string& conversationId, bool isPinned, ErrorCompletion completion) = 0;
  virtual void addConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                                   ErrorCompletion completion) = 0;
  virtual void removeConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                                      ErrorCompletion completion) = 0;
  virtual void deleteServerConversation(const std::string& conversationId, QuaroChatConversationType conversationType,
                                        bool isDeleteServerMessages, ConversationIdCompletion completion) = 0;
  virtual void deleteAllMessagesAndConversations(bool clearServerData, ErrorCompletion completion) = 0;

  // ---- Server history and group receipts ----

  // One page of at most |pageSize| messages of the conversation |conversationId| as the server
  // keeps it, pulled over the chat connection from |startMessageId| (empty: the newest, or with
  // Down the oldest) towards older messages (Up, also the form without |fetchDirection|) or
  // newer ones (Down). Either way the page is in ascending message id, oldest first: Up gives
  // the newest |pageSize| messages before the start and its cursor is the id of the page's first
  // (oldest) message, Down the oldest after it with the id of its last. The cursor is empty on a
  // page shorter than |pageSize|: the history ends there. Fetched messages the device did not
  // have are stored. UserIllegalArgument for an empty id or a page size below 1; a second fetch
  // of the same conversation waits for the one under way and then gets its own page.
  // ServerUnknownError, and no page, when the server's answers keep coming without filling the
  // page or reaching the end of the history (the fetch gives up after a number of pulls).
  [[nodiscard]] virtual QuaroChatResult<QuaroChatCursorResult<MessagePtr>> fetchHistoryMessagesFromServer(
      const std::string& conversationId, QuaroChatConversationType conversationType,
      const std::string& startMessageId, QuaroChatMessageSearchDirection fetchDirection, int32_t pageSize) = 0;
  [[nodiscard]] virtual QuaroChatResult<QuaroChatCursorResult<MessagePtr>> fetchHistoryMessagesFromServer(
      const std::string& conversationId, QuaroChatConversationType conversationType,
      const std::string& startMessageId, int32_t pageSize) = 0;
  // The same in the background.
  virtual void asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                                   QuaroChatConversationType conversationType,
                                                   const std::string& startMessageId,
                                                   QuaroChatMessageSearchDirection fetchDirection, int32_t pageSize,
                                                   MessagePageCompletion completion) = 0;
  virtual void asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                                   QuaroChatConversationType conversationType,
                                                   const std::string& startMessageId, int32_t pageSize,
                                                   MessagePageCompletion completion) = 0;
  virtual void asyncFetchGroupMessageAcksFromServer(const std::string& messageId, const std::string& groupId,
                                                    const std::string& startGroupAckId, int32_t pageSize,
                                                    GroupAckPageCompletion completion) = 0;
  // One page of at most |pageSize| messages of |conversationId| from the server's history over
  // REST, from |cursor| (empty: the newest, or with Down the oldest) in |option|'s direction and
  // through its filters (none: every message, towards older ones, nothing stored). The page keeps
  // the server's order: newest first towards older messages (Up), oldest first towards newer
  // ones (Down). Its cursor is the server's key of the next page, and on the last page the text
  // "undefined" (kServerHistoryLastPageCursor): stop there, it names no page to fetch.
  // UserNotLogin "Not Login" while logged out.
  virtual void fetchMessagesFromServerBy(const std::string& conversationId, QuaroChatConversationType conversationType,
                                         const std::string& cursor, uint32_t pageSize,
                                         const std::optional<QuaroChatFetchServerMessagesOption>& option,
                                         MessagePageCompletion completion) = 0;

  // ---- Local search and deletion ----

  virtual MessageList loadMessagesWithType(QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                           const std::string& fromUser,
                                           QuaroChatMessageSearchDirection searchDirection) = 0;
  virtual void loadMessagesWithType(QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                    const std::string& fromUser, QuaroChatMessageSearchDirection searchDirection,
                                    MessagesCompletion completion) = 0;
  virtual void searchMessagesWithTypes(const std::vector<QuaroChatMessageBodyType>& types, int64_t timestamp,
                                       int32_t count, const std::string& fromUser,
                                       QuaroChatMessageSearchDirection searchDirection,
                                       MessagesCompletion completion) = 0;
  virtual MessageList loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                              const std::string& fromUser,
                                              QuaroChatMessageSearchDirection searchDirection) = 0;
  virtual void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                       const std::string& fromUser, QuaroChatMessageSearchDirection searchDirection,
                                       MessagesCompletion completion) = 0;
  virtual void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                       const std::string& fromUser, QuaroChatMessageSearchDirection searchDirection,
                                       QuaroChatMessageSearchScope scope, MessagesCompletion completion) = 0;
  // Deletes the stored messages older than |timestamp| (ms).
  virtual void deleteMessagesBefore(uint64_t timestamp, ErrorCompletion completion) = 0;
  virtual void removeMessagesFromServerWithConversation(const ConversationPtr& conversation, double timeStamp,
                                                        ErrorCompletion completion) = 0;
  virtual void removeMessagesFromServerWithConversation(const ConversationPtr& conversation,
                                                        const std::vector<std::string>& messageIds,
                                                        ErrorCompletion completion) = 0;

  // ---- Translation, reports, pinned messages, counts ----

  virtual void fetchSupportedLanguages(LanguagesCompletion completion) = 0;
  virtual void translateMessage(const MessagePtr& message, const std::vector<std::string>& targetLanguages,
                                MessageCompletion completion) = 0;
  virtual void reportMessageWithId(const std::string& messageId, const std::string& tag, const std::string& reason,
                                   ErrorCompletion completion) = 0;
  virtual void pinMessage(const std::string& messageId, MessageCompletion completion) = 0;
  virtual void unpinMessage(const std::string& messageId, MessageCompletion completion) = 0;
  virtual void getPinnedMessagesFromServer(const std::string& conversationId, MessagesCompletion completion) = 0;
  // The number of messages in the local store.
  virtual void getMessageCountWithCompletion(CountCompletion completion) = 0;
};

}  // namespace quarochat
