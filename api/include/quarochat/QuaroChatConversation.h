#pragma once
// The public view of one local conversation (a one-to-one chat, a group, a chat room or a chat
// thread) with its stored messages. The chat manager makes a new object for every result and
// event; each reads its properties from the conversation the library keeps at the moment of the
// call, so two objects of one conversation see each other's changes at once. The operations work
// on the local store only, except the two server deletions, which go through the chat manager.
// Blocking forms run on the caller's thread; non-blocking ones read the store in the background
// and call their completion once, on the callback executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatConversationType.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatMessage.h"
#include "quarochat/QuaroChatMessageBody.h"
#include "quarochat/QuaroChatResult.h"
#include "quarochat/QuaroChatValue.h"

namespace quarochat {

// Where a page of messages lies from its starting point.
enum class QuaroChatMessageSearchDirection : int32_t {
  Up = 0,    // towards older messages
  Down = 1,  // towards newer messages
};

// What a keyword search looks at.
enum class QuaroChatMessageSearchScope : int32_t {
  Content = 0,  // the message content
  Ext = 1,      // the extension attributes
  All = 2,      // both
};

class IQuaroChatManager;

class QuaroChatConversation : public std::enable_shared_from_this<QuaroChatConversation> {
 public:
  using MessageList = std::vector<std::shared_ptr<QuaroChatMessage>>;
  using MessageListCompletion = std::function<void(QuaroChatResult<MessageList>)>;
  using ErrorCompletion = std::function<void(std::optional<QuaroChatError>)>;

  QuaroChatConversation(const QuaroChatConversation&) = delete;
  QuaroChatConversation& operator=(const QuaroChatConversation&) = delete;

  // ---- Properties, read live ----------------------------------------------------------------

  std::string conversationId() const;
  QuaroChatConversationType type() const;
  int32_t unreadMessagesCount() const;
  // The number of stored messages.
  int32_t messagesCount() const;
  // The extension attributes: the stored extension text read as a JSON object; nothing when the
  // text is empty or not a JSON object.
  std::optional<QuaroChatDictionary> ext() const;
  // Stores |ext| as compact JSON text (an empty dictionary clears it). Nothing happens for a
  // chat-thread conversation, or when |ext| cannot be written as JSON.
  void setExt(const QuaroChatDictionary& ext);
  // Nothing to do: the extension is stored when it is set. Answers true.
  bool updateConversationExtToDB() { return true; }
  // Whether the conversation is a chat thread. setIsChatThread only records the caller's value;
  // the getter always asks the library.
  bool isChatThread() const;
  void setIsChatThread(bool isChatThread) { mIsChatThread = isChatThread; }
  bool isPinned() const;
  // The time of pinning in ms since 1970 (the server's), 0 when not pinned.
  int64_t pinnedTime() const;
  // The newest message, or null.
  std::shared_ptr<QuaroChatMessage> latestMessage() const;
  // The marks the conversation carries, ascending.
  std::vector<int64_t> marks() const;
  // The push remind type: 0 every message, 1 mentions only, 2 none.
  int32_t disturbType() const;

  // ---- Edits of one message -------------------------------------------------------------------
  // A null message (or one the library did not make) or an empty id gives 500 "Invalid message",
  // a client that is not logged in 201 "Not login", a failed store operation 3.

  // Stores the new |message| in the conversation.
  [[nodiscard]] std::optional<QuaroChatError> insertMessage(const std::shared_ptr<QuaroChatMessage>& message);
  // Stores |message| as the newest message of the conversation.
  [[nodiscard]] std::optional<QuaroChatError> appendMessage(const std::shared_ptr<QuaroChatMessage>& message);
  // Rewrites the stored |message|.
  [[nodiscard]] std::optional<QuaroChatError> updateMessageChange(const std::shared_ptr<QuaroChatMessage>& message);
  // Removes the stored message |messageId|.
  [[nodiscard]] std::optional<QuaroChatError> deleteMessageWithId(const std::string& messageId);
  // Marks the stored message |messageId| read.
  [[nodiscard]] std::optional<QuaroChatError> markMessageAsReadWithId(const std::string& messageId);
  // The stored message |messageId| (3 "Database operation failed" when it is not stored).
  [[nodiscard]] QuaroChatResult<std::shared_ptr<QuaroChatMessage>> loadMessageWithId(const std::string& messageId);

  // ---- Conversation-wide edits ------------------------------------------------------------------

  // Removes every stored message of the conversation: 201 when not logged in, 3 when it fails.
  [[nodiscard]] std::optional<QuaroChatError> deleteAllMessages();
  // Marks every message of the conversation read: 201 when not logged in, 3 when it fails.
  [[nodiscard]] std::optional<QuaroChatError> markAllMessagesAsRead();
  // Removes the stored messages whose time lies in [|startTime|, |endTime|] (ms): 110 when the
  // end is before the start or negative, 3 when the store fails.
  [[nodiscard]] std::optional<QuaroChatError> removeMessagesStart(int64_t startTime, int64_t endTime);
  // Deletes the conversation's messages up to |timestamp| (ms) on the server and then locally,
  // through the chat manager that made this object (an error when it is gone).
  void removeMessagesFromServerWithTimeStamp(double timestamp, ErrorCompletion completion);
  // Deletes the messages |messageIds| of the conversation on the server and then locally.
  void removeMessagesFromServerMessageIds(const std::vector<std::string>& messageIds, ErrorCompletion completion);

  // ---- Reads ----------------------------------------------------------------------------------

  // The newest message received from others, or null.
  std::shared_ptr<QuaroChatMessage> lastReceivedMessage() const;
  std::shared_ptr<QuaroChatMessage> latestMessageFromOthers() const { return lastReceivedMessage(); }
  // The pinned messages of the conversation, as stored; nothing without a stored conversation.
  std::optional<MessageList> pinnedMessages() const;
  // The number of stored messages whose time lies in [|startTime|, |endTime|] (ms); 0 when the
  // end is before the start.
  int64_t getMessageCountStart(int64_t startTime, int64_t endTime) const;

  // ---- Page loads, newer family -------------------------------------------------------------------
  // The blocking form returns the page, empty when the client is not logged in. The non-blocking
  // form completes with the page or 201 "Not login", or with 3 when the store could not read the
  // page to its end (a damaged file, an I/O error): that result's partialValue holds the messages
  // read before the error. A null completion does nothing. A count below 1 asks for one message.
  // A body type outside the known kinds matches no message. "%" and "_" in a keyword or sender
  // match only themselves.

  // Up to |count| messages next to the message |startMessageId| (from the newest or, towards newer
  // messages, the oldest end when empty).
  MessageList loadMessagesStartFromId(const std::string& startMessageId, int32_t count,
                                      QuaroChatMessageSearchDirection direction);
  void loadMessagesStartFromId(const std::string& startMessageId, int32_t count,
                               QuaroChatMessageSearchDirection direction, MessageListCompletion completion);
  // Up to |count| messages of body type |type| from |timestamp| (ms; negative: now), of |sender|
  // when not empty.
  MessageList loadMessagesWithType(QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                   const std::string& sender, QuaroChatMessageSearchDirection direction);
  void loadMessagesWithType(QuaroChatMessageBodyType type, int64_t timestamp, int32_t count, const std::string& sender,
                            QuaroChatMessageSearchDirection direction, MessageListCompletion completion);
  // Up to |count| messages whose content holds |keyword|.
  MessageList loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                      const std::string& sender, QuaroChatMessageSearchDirection direction);
  void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                               const std::string& sender, QuaroChatMessageSearchDirection direction,
                               MessageListCompletion completion);
  // Up to |count| messages holding |keyword| where |scope| says.
  void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                               const std::string& sender, QuaroChatMessageSearchDirection direction,
                               QuaroChatMessageSearchScope scope, MessageListCompletion completion);
  // Up to |count| custom messages whose custom event matches |keyword|.
  MessageList loadCustomMsgWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                       const std::string& sender, QuaroChatMessageSearchDirection direction);
  void loadCustomMsgWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                const std::string& sender, QuaroChatMessageSearchDirection direction,
                                MessageListCompletion completion);
  // Up to |count| messages whose time lies between |startTime| and |endTime| (ms).
  MessageList loadMessagesFrom(int64_t startTime, int64_t endTime, int32_t count);
  void loadMessagesFrom(int64_t startTime, int64_t endTime, int32_t count, MessageListCompletion completion);
  // Up to |count| messages of any of the body types |types|.
  void searchMessagesWithTypes(const std::vector<QuaroChatMessageBodyType>& types, int64_t timestamp, int32_t count,
                               const std::string& sender, QuaroChatMessageSearchDirection direction,
                               MessageListCompletion completion);

  // ---- Page loads, older family ------------------------------------------------------------------
  // Blocking and without a login test: the page (possibly empty), or nothing without a stored
  // conversation.

  // Up to |limit| messages next to |startMessageId|; a negative limit asks for one, 0 for none.
  std::optional<MessageList> loadMoreMessagesFromId(const std::string& startMessageId, int32_t limit,
                                                    QuaroChatMessageSearchDirection direction);
  std::optional<MessageList> loadMoreMessagesWithType(QuaroChatMessageBodyType type, int64_t before, int32_t limit,
                                                      const std::string& sender,
                                                      QuaroChatMessageSearchDirection direction);
  std::optional<MessageList> loadMoreMessagesContain(const std::string& keyword, int64_t before, int32_t limit,
                                                     const std::string& sender,
                                                     QuaroChatMessageSearchDirection direction);
  std::optional<MessageList> loadMoreMessagesFrom(int64_t startTime, int64_t endTime, int32_t maxCount);

 private:
  friend class QuaroChatCoreAccess;
  // An object over |coreConversation| (a core conversation); the chat manager makes them.
  explicit QuaroChatConversation(std::shared_ptr<void> coreConversation);

  bool mIsChatThread = false;
  std::shared_ptr<void> mCoreObject;  // the core conversation, typed by the library
  // The chat manager that made the object: the server deletions go through it.
  std::weak_ptr<IQuaroChatManager> mManager;
};

}  // namespace quarochat
