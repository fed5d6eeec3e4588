#pragma once
// The chat manager behind IQuaroChatManager, a thin layer over the core chat manager: it checks
// the caller's arguments and the login, converts public values into core values and back, runs
// the core's blocking calls in the background where the caller gave a completion and hands core
// errors on unchanged. Its bridge listener (xqsdk::QuaroChatManagerListener) turns every core
// message and reaction event into delegate calls. The client makes one at start-up, owns it and
// closes it at shutdown.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/chat/QuaroChatManagerListener.h"
#include "api/client/QuaroChatBaseManager.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "quarochat/IQuaroChatManager.h"
#include "src/message/XQCallbackObserverHandle.h"

namespace tenvik {
class XQChatManager;
class XQError;
class XQMessage;
class XQReactionManagerInterface;
}  // namespace tenvik

namespace quaro {

class QuaroChatManager final : public quarochat::IQuaroChatManager,
                               public QuaroChatBaseManager,
                               public std::enable_shared_from_this<QuaroChatManager> {
 public:
  // A manager over the core client that |withCore| reaches; registers its bridge listener with
  // the core chat and reaction managers.
  QuaroChatManager(WithCore withCore, std::function<std::string()> currentUsername);
  ~QuaroChatManager() override;

  // Unregisters the bridge listener from the core; later calls fail with the shut-down error.
  void close() override;
  // Unregisters the bridge listener from the core chat and reaction managers; the listener stays.
  void removeChatListener();

  // The listener's multicast delegate.
  xqsdk::QuaroChatManagerListener::Multicast& delegates() { return mChatListener->delegates(); }

  // The core conversation type of a public one: 1 and 2 as they are, every other value 0.
  static int32_t typeForCore(int32_t type);

  // ---- Delegates ----
  void addDelegate(const std::weak_ptr<quarochat::QuaroChatManagerDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatManagerDelegate* delegate) override;

  // ---- Sending and attachments ----
  void sendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) override;
  void resendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) override;
  void downloadMessageThumbnail(const MessagePtr& message, ProgressCallback progress,
                                MessageCompletion completion) override;
  void downloadMessageAttachment(const MessagePtr& message, ProgressCallback progress,
                                 MessageCompletion completion) override;
  void downloadAndParseCombineMessage(const MessagePtr& message, MessagesCompletion completion) override;
  void asyncSendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) override;
  void asyncResendMessage(const MessagePtr& message, ProgressCallback progress, MessageCompletion completion) override;
  void asyncDownloadMessageThumbnail(const MessagePtr& message, ProgressCallback progress,
                                     MessageCompletion completion) override;
  void asyncDownloadMessageAttachments(const MessagePtr& message, ProgressCallback progress,
                                       MessageCompletion completion) override;
  MessagePtr getMessageWithMessageId(const std::string& messageId) override;
  std::optional<std::string> getMessageAttachmentPath(const std::string& conversationId) override;

  // ---- Receipts, recall, edits, import and update ----
  [[nodiscard]] std::optional<quarochat::QuaroChatError> importMessages(const MessageList& messages) override;
  void importMessages(const MessageList& messages, ErrorCompletion completion) override;
  [[nodiscard]] std::optional<quarochat::QuaroChatError> updateMessage(const MessagePtr& message) override;
  void updateMessage(const MessagePtr& message, MessageCompletion completion) override;
  void modifyMessage(const std::string& messageId, const std::shared_ptr<quarochat::QuaroChatMessageBody>& body,
                     MessageCompletion completion) override;
  void sendMessageReadAck(const MessagePtr& message, MessageCompletion completion) override;
  void asyncSendReadAckForMessage(const MessagePtr& message) override;
  void sendMessageReadAck(const std::string& messageId, const std::string& toUser,
                          ErrorCompletion completion) override;
  void sendGroupMessageReadAck(const std::string& messageId, const std::string& groupId, const std::string& content,
                               ErrorCompletion completion) override;
  void ackConversationRead(const std::string& conversationId, ErrorCompletion completion) override;
  void recallMessage(const MessagePtr& message, MessageCompletion completion) override;
  void recallMessageWithMessageId(const std::string& messageId, ErrorCompletion completion) override;
  void recallMessageWithMessageId(const std::string& messageId, const std::string& ext,
                                  ErrorCompletion completion) override;

  // ---- Reactions ----
  void addReaction(const std::string& reaction, const std::string& messageId, ErrorCompletion completion) override;
  void removeReaction(const std::string& reaction, const std::string& messageId, ErrorCompletion completion) override;
  void getReactionList(const std::vector<std::string>& messageIds, const std::string& groupId,
                       quarochat::QuaroChatType chatType, ReactionListCompletion completion) override;
  void getReactionDetail(const std::string& messageId, const std::string& reaction, const std::string& cursor,
                         uint64_t pageSize, ReactionDetailCompletion completion) override;

  // ---- Conversations, server history, search, translation, pins, counts ----
  // (defined in QuaroChatManagerConversations.cpp)
  std::optional<ConversationList> getAllConversations() override;
  std::optional<ConversationList> getAllConversations(bool sort) override;
  ConversationPtr getConversationWithConvId(const std::string& conversationId) override;
  ConversationPtr getConversation(const std::string& conversationId, quarochat::QuaroChatConversationType type,
                                  bool createIfNotExist) override;
  ConversationPtr getConversation(const std::string& conversationId, quarochat::QuaroChatConversationType type,
                                  bool createIfNotExist, bool isThread) override;
  [[nodiscard]] std::optional<quarochat::QuaroChatError> deleteConversation(const std::string& conversationId,
                                                                            bool deleteMessages) override;
  void deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                          ConversationIdCompletion completion) override;
  [[nodiscard]] std::optional<quarochat::QuaroChatError> deleteConversations(const ConversationList& conversations,
                                                                             bool deleteMessages) override;
  void deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                           ErrorCompletion completion) override;
  [[nodiscard]] std::optional<quarochat::QuaroChatError> importConversations(
      const ConversationList& conversations) override;
  void importConversations(const ConversationList& conversations, ErrorCompletion completion) override;
  ConversationList filterConversationsFromDB(bool cleanCache,
                                             const std::function<bool(const ConversationPtr&)>& filter) override;
  void cleanConversationsMemoryCache() override;
  [[nodiscard]] std::optional<quarochat::QuaroChatError> markAllConversationsAsRead() override;

  void getConversationsFromServer(ConversationsCompletion completion) override;
  void getConversationsFromServerByPage(uint64_t pageNumber, uint64_t pageSize,
                                        ConversationsCompletion completion) override;
  void getConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                            ConversationPageCompletion completion) override;
  void getPinnedConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                  ConversationPageCompletion completion) override;
  void getConversationsFromServerWithPinOnly(bool pinOnly, const std::string& cursor, uint8_t pageSize,
                                             ConversationPageCompletion completion) override;
  void getConversationsFromServerWithCursor(const std::string& cursor,
                                            const std::optional<quarochat::QuaroChatConversationFilter>& filter,
                                            ConversationPageCompletion completion) override;
  void pinConversation(const std::string& conversationId, bool isPinned, ErrorCompletion completion) override;
  void addConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                           ErrorCompletion completion) override;
  void removeConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                              ErrorCompletion completion) override;
  void deleteServerConversation(const std::string& conversationId,
                                quarochat::QuaroChatConversationType conversationType, bool isDeleteServerMessages,
                                ConversationIdCompletion completion) override;
  void deleteAllMessagesAndConversations(bool clearServerData, ErrorCompletion completion) override;

  [[nodiscard]] quarochat::QuaroChatResult<quarochat::QuaroChatCursorResult<MessagePtr>> fetchHistoryMessagesFromServer(
      const std::string& conversationId, quarochat::QuaroChatConversationType conversationType,
      const std::string& startMessageId, quarochat::QuaroChatMessageSearchDirection fetchDirection,
      int32_t pageSize) override;
  [[nodiscard]] quarochat::QuaroChatResult<quarochat::QuaroChatCursorResult<MessagePtr>> fetchHistoryMessagesFromServer(
      const std::string& conversationId, quarochat::QuaroChatConversationType conversationType,
      const std::string& startMessageId, int32_t pageSize) override;
  void asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                           quarochat::QuaroChatConversationType conversationType,
                                           const std::string& startMessageId,
                                           quarochat::QuaroChatMessageSearchDirection fetchDirection, int32_t pageSize,
                                           MessagePageCompletion completion) override;
  void asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                           quarochat::QuaroChatConversationType conversationType,
                                           const std::string& startMessageId, int32_t pageSize,
                                           MessagePageCompletion completion) override;
  void asyncFetchGroupMessageAcksFromServer(const std::string& messageId, const std::string& groupId,
                                            const std::string& startGroupAckId, int32_t pageSize,
                                            GroupAckPageCompletion completion) override;
  void fetchMessagesFromServerBy(const std::string& conversationId,
                                 quarochat::QuaroChatConversationType conversationType, const std::string& cursor,
                                 uint32_t pageSize,
                                 const std::optional<quarochat::QuaroChatFetchServerMessagesOption>& option,
                                 MessagePageCompletion completion) override;

  MessageList loadMessagesWithType(quarochat::QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                   const std::string& fromUser,
                                   quarochat::QuaroChatMessageSearchDirection searchDirection) override;
  void loadMessagesWithType(quarochat::QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                            const std::string& fromUser, quarochat::QuaroChatMessageSearchDirection searchDirection,
                            MessagesCompletion completion) override;
  void searchMessagesWithTypes(const std::vector<quarochat::QuaroChatMessageBodyType>& types, int64_t timestamp,
                               int32_t count, const std::string& fromUser,
                               quarochat::QuaroChatMessageSearchDirection searchDirection,
                               MessagesCompletion completion) override;
  MessageList loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                      const std::string& fromUser,
                                      quarochat::QuaroChatMessageSearchDirection searchDirection) override;
  void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                               const std::string& fromUser, quarochat::QuaroChatMessageSearchDirection searchDirection,
                               MessagesCompletion completion) override;
  void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                               const std::string& fromUser, quarochat::QuaroChatMessageSearchDirection searchDirection,
                               quarochat::QuaroChatMessageSearchScope scope, MessagesCompletion completion) override;
  void deleteMessagesBefore(uint64_t timestamp, ErrorCompletion completion) override;
  void removeMessagesFromServerWithConversation(const ConversationPtr& conversation, double timeStamp,
                                                ErrorCompletion completion) override;
  void removeMessagesFromServerWithConversation(const ConversationPtr& conversation,
                                                const std::vector<std::string>& messageIds,
                                                ErrorCompletion completion) override;

  void fetchSupportedLanguages(LanguagesCompletion completion) override;
  void translateMessage(const MessagePtr& message, const std::vector<std::string>& targetLanguages,
                        MessageCompletion completion) override;
  void reportMessageWithId(const std::string& messageId, const std::string& tag, const std::string& reason,
                           ErrorCompletion completion) override;
  void pinMessage(const std::string& messageId, MessageCompletion completion) override;
  void unpinMessage(const std::string& messageId, MessageCompletion completion) override;
  // Pins (|isPinned|) or unpins the message |messageId|; the completion gets it as it is then.
  void pinMessage(const std::string& messageId, bool isPinned, MessageCompletion completion);
  void getPinnedMessagesFromServer(const std::string& conversationId, MessagesCompletion completion) override;
  void getMessageCountWithCompletion(CountCompletion completion) override;

 private:
  friend class QuaroChatManagerPeer;
  friend struct QuaroChatManagerConversationRoads;

  // Runs |call| with the core client on the global queue and hands its result to |completion| on
  // the main queue: the shut-down error when the library shut down or the manager closed, the
  // manager-gone error when the manager went first.
  template <typename R>
  void onCoreInBackground(std::function<R(tenvik::XQChatClient&)> call, std::function<void(R)> completion) {
    runInBackground<R>(
        weak_from_this(), [this, call = std::move(call)] { return onCore<R>(call, shutDownError()); },
        std::move(completion), goneError(), mWorkQueue);
  }
  // A reaction manager's call that adds or removes one reaction of the user on one message.
  using ReactionChange = void (tenvik::XQReactionManagerInterface::*)(const std::string& messageId,
                                                                       const std::string& reaction,
                                                                       tenvik::XQError& error);
  // Runs |change| of |reaction| on the message |messageId| in the background (as addReaction).
  void changeReaction(ReactionChange change, const std::string& reaction, const std::string& messageId,
                      ErrorCompletion completion);
  // Calls |completion| (when given) with |result| on the main queue.
  template <typename R>
  static void completeOnMain(std::function<void(R)> completion, R result) {
    if (!completion) return;
    QuaroChatDispatchQueue::mainQueue()->async(
        [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
  }

  // The completion of one message operation, called at most once: by the core's outcome, by a
  // refusal, or with the shut-down error at close().
  struct PendingMessage;
  // One core operation on a prepared core message.
  using MessageHandler = std::function<void(tenvik::XQChatManager&, const std::shared_ptr<tenvik::XQMessage>&)>;

  // The core message of |message|, or the error (500 "Message invalid") for a message without one.
  static quarochat::QuaroChatResult<std::shared_ptr<tenvik::XQMessage>> getCorePtrWithMessage(
      const MessagePtr& message);
  // Readies |message| to be sent: marks it read and sent and moves its attachment files that lie
  // in the buffer folder into the conversation's attachment folder (images compressed).
  void checkMessageBeforeSend(const MessagePtr& message);
  // Whether a core outcome (success when true) reported on a message belongs to the operation
  // that waits for it: a message has one callback, which an earlier download of its other part
  // (the thumbnail fetched on arrival, say) may still report to.
  using OutcomeFilter = std::function<bool(const MessagePtr& message, bool success)>;
  // The common road of sending, resending and downloading (see the interface).
  void handleMessage(const MessagePtr& message, bool isSend, MessageHandler handler, ProgressCallback progress,
                     MessageCompletion completion, OutcomeFilter belongs = nullptr);
  // Registers a completion that close() ends if the core never does.
  std::shared_ptr<PendingMessage> track(MessagePtr message, MessageCompletion completion);
  void untrack(const std::shared_ptr<PendingMessage>& pending);

  // The serial lane that sends and resends of conversation |conversationId| go through.
  QuaroChatDispatchQueue& sendLaneOf(const std::string& conversationId);

  // Sends of one conversation always take the same lane and so reach the core one after another
  // in the order the host made them; the lanes run on the global queue beside each other.
  static constexpr size_t kSendLanes = 8;
  std::array<std::unique_ptr<QuaroChatDispatchQueue>, kSendLanes> mSendLanes;
  std::unique_ptr<xqsdk::QuaroChatManagerListener> mChatListener;
  std::mutex mPendingLock;
  std::set<std::shared_ptr<PendingMessage>> mPending;
  // Core callbacks made over this handle do nothing once the manager is gone.
  tenvik::XQCallbackObserverHandle mHandle;
  // Where the background work runs; the global queue when null (tests set their own).
  std::shared_ptr<QuaroChatDispatchQueue> mWorkQueue;
};

}  // namespace quaro
