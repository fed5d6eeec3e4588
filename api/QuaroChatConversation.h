#pragma once
// The public view of one local conversation (a one-to-one chat, a group, a chat room or a chat
// thread) with its stored messages. It wraps the core conversation by shared pointer and reads
// every property from it at the moment of the call; each operation is one call of the core
// conversation on the per-user store. The chat manager and its bridge listener make a new object
// for every result and event; two objects over one core conversation see each other's changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/QuaroChatError.h"
#include "quarochat/QuaroChatMessage.h"
#include "quarochat/QuaroChatValue.h"

namespace tenvik {
class XQConversation;
class XQMessage;
}  // namespace tenvik

namespace quaro {

// The public models this file uses.
using quarochat::QuaroChatDictionary;
using quarochat::QuaroChatMessage;
using quarochat::QuaroChatValue;

// The kind of a conversation: the core's numbers.
enum QuaroChatConversationType : long {
  QuaroChatConversationTypeChat = 0,
  QuaroChatConversationTypeGroupChat = 1,
  QuaroChatConversationTypeChatRoom = 2,
};

// Where a page of messages lies from its starting point: 0 towards older messages, any other
// value towards newer ones.
enum QuaroChatMessageSearchDirection : long {
  QuaroChatMessageSearchDirectionUp = 0,
  QuaroChatMessageSearchDirectionDown = 1,
};

// What a keyword search looks at: the message content, its extension attributes, or both.
enum QuaroChatMessageSearchScope : long {
  QuaroChatMessageSearchScopeContent = 0,
  QuaroChatMessageSearchScopeExt = 1,
  QuaroChatMessageSearchScopeAll = 2,
};

class QuaroChatConversation {
 public:
  using MessageList = std::vector<std::shared_ptr<QuaroChatMessage>>;
  // A page of messages (nothing when the load could not run) and the error, null on success.
  using MessageListCompletion =
      std::function<void(std::optional<MessageList> messages, std::shared_ptr<QuaroChatError> error)>;

  QuaroChatConversation(const QuaroChatConversation&) = delete;
  QuaroChatConversation& operator=(const QuaroChatConversation&) = delete;

  // A new object over |coreConversation|; a null pointer gives an object on which every getter
  // reads its empty value and every operation fails.
  static std::shared_ptr<QuaroChatConversation> initWithCoreConversation(
      std::shared_ptr<tenvik::XQConversation> coreConversation);

  // The held core conversation (null when none).
  std::shared_ptr<tenvik::XQConversation> getCoreConversation() const { return mCoreObject; }
  std::shared_ptr<tenvik::XQConversation> coreObject() const { return mCoreObject; }
  void setCoreObject(std::shared_ptr<tenvik::XQConversation> coreObject) { mCoreObject = std::move(coreObject); }

  // ---- Properties, read live from the core conversation ------------------------------------------

  std::string conversationId() const;
  QuaroChatConversationType type() const;
  int32_t unreadMessagesCount() const;
  int32_t messagesCount() const;
  // The extension attributes: the stored extension text read as a JSON object; nothing when the
  // text is empty or no JSON object.
  std::optional<QuaroChatDictionary> ext() const;
  // Stores |ext| as compact JSON text (an empty dictionary clears the extension). Nothing happens
  // for a chat-thread conversation, or when |ext| cannot be written as JSON.
  void setExt(const QuaroChatDictionary& ext);
  // Whether the core conversation is a chat thread. setIsChatThread only records the caller's
  // value; the getter always asks the core.
  bool isChatThread() const;
  void setIsChatThread(bool isChatThread) { mIsChatThread = isChatThread; }
  bool isPinned() const;
  // The time of pinning in ms, 0 when not pinned.
  int64_t pinnedTime() const;
  // A new wrapper of the newest message, or null.
  std::shared_ptr<QuaroChatMessage> latestMessage() const;
  // The marks the conversation carries (mark n is bit n of the core's mark bits), ascending.
  std::vector<int64_t> marks() const;
  // The push remind type: 0 every message, 1 mentions only, 2 none.
  long disturbType() const;

  // ---- Edits of one message --------------------------------------------------------------------------
  // Each error form writes its error to |error| when given (null on success); the boolean form
  // answers whether it succeeded. A null or empty message or id gives 500, a client that is not
  // logged in 201, a failed store operation 3.

  // Stores the new |message| in the conversation.
  void insertMessage(const std::shared_ptr<QuaroChatMessage>& message, std::shared_ptr<QuaroChatError>* error);
  bool insertMessage(const std::shared_ptr<QuaroChatMessage>& message);
  // Stores |message| as the newest message of the conversation.
  void appendMessage(const std::shared_ptr<QuaroChatMessage>& message, std::shared_ptr<QuaroChatError>* error);
  bool appendMessage(const std::shared_ptr<QuaroChatMessage>& message);
  // Rewrites the stored |message|.
  void updateMessageChange(const std::shared_ptr<QuaroChatMessage>& message, std::shared_ptr<QuaroChatError>* error);
  bool updateMessage(const std::shared_ptr<QuaroChatMessage>& message);
  // Removes the stored message |messageId|.
  void deleteMessageWithId(const std::string& messageId, std::shared_ptr<QuaroChatError>* error);
  bool deleteMessageWithId(const std::string& messageId);
  // Marks the stored message |messageId| read.
  void markMessageAsReadWithId(const std::string& messageId, std::shared_ptr<QuaroChatError>* error);
  bool markMessageAsReadWithId(const std::string& messageId);
  // The stored message |messageId|, or null (error 3 when it is not stored).
  std::shared_ptr<QuaroChatMessage> loadMessageWithId(const std::string& messageId,
                                                      std::shared_ptr<QuaroChatError>* error);
  std::shared_ptr<QuaroChatMessage> loadMessageWithId(const std::string& messageId);

  // ---- Conversation-wide edits -------------------------------------------------------------------------

  // Removes every stored message of the conversation: 201 when not logged in, 3 when it fails.
  void deleteAllMessages(std::shared_ptr<QuaroChatError>* error);
  bool deleteAllMessages();
  // Marks every message of the conversation read: 201 when not logged in, 3 when it fails.
  void markAllMessagesAsRead(std::shared_ptr<QuaroChatError>* error);
  bool markAllMessagesAsRead();
  // Removes the stored messages whose server time lies in [|startTime|, |endTime|] (ms): 110 when
  // the end is before the start or negative, 107 without a core conversation, 3 when it fails.
  std::shared_ptr<QuaroChatError> removeMessagesStart(int64_t startTime, int64_t endTime);
  // Nothing to do: the extension is stored when it is set. Answers true.
  bool updateConversationExtToDB() { return true; }

  // ---- Reads ---------------------------------------------------------------------------------------------

  // A new wrapper of the newest received message, or null.
  std::shared_ptr<QuaroChatMessage> lastReceivedMessage() const;
  std::shared_ptr<QuaroChatMessage> latestMessageFromOthers() const { return lastReceivedMessage(); }
  // The pinned messages in the core's order; nothing without a core conversation.
  std::optional<MessageList> pinnedMessages() const;
  // The number of stored messages whose time lies in [|startTime|, |endTime|] (ms); 0 when the end
  // is before the start.
  long getMessageCountStart(int64_t startTime, int64_t endTime) const;

  // ---- Page loads, newer family ----------------------------------------------------------------------------
  // The blocking form returns the page, empty when the client is not logged in or the load cannot
  // run. The non-blocking form reads the store on the global queue and calls |completion| on the
  // main queue: 201 when not logged in, 3 without a core conversation; a null completion does
  // nothing. A count below 1 asks for one message. Body types are the public ones (1 text ... 9
  // combine); a type outside that range matches no message.

  // Up to |count| messages next to the message |startMessageId| (from the newest or, towards newer
  // messages, the oldest end when empty).
  MessageList loadMessagesStartFromId(const std::string& startMessageId, int count,
                                      QuaroChatMessageSearchDirection direction);
  void loadMessagesStartFromId(const std::string& startMessageId, int count, QuaroChatMessageSearchDirection direction,
                               MessageListCompletion completion);
  // Up to |count| messages of body type |type| from |timestamp| (ms; negative: now), of |sender|
  // when not empty.
  MessageList loadMessagesWithType(long type, int64_t timestamp, int count, const std::string& sender,
                                   QuaroChatMessageSearchDirection direction);
  void loadMessagesWithType(long type, int64_t timestamp, int count, const std::string& sender,
                            QuaroChatMessageSearchDirection direction, MessageListCompletion completion);
  // Up to |count| messages whose content holds |keyword|.
  MessageList loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count,
                                      const std::string& sender, QuaroChatMessageSearchDirection direction);
  void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
                               QuaroChatMessageSearchDirection direction, MessageListCompletion completion);
  // Up to |count| messages holding |keyword| where |scope| says.
  void loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
                               QuaroChatMessageSearchDirection direction, QuaroChatMessageSearchScope scope,
                               MessageListCompletion completion);
  // Up to |count| custom messages whose custom event matches |keyword|.
  MessageList loadCustomMsgWithKeyword(const std::string& keyword, int64_t timestamp, int count,
                                       const std::string& sender, QuaroChatMessageSearchDirection direction);
  void loadCustomMsgWithKeyword(const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
                                QuaroChatMessageSearchDirection direction, MessageListCompletion completion);
  // Up to |count| messages whose time lies between |startTime| and |endTime| (ms).
  MessageList loadMessagesFrom(int64_t startTime, int64_t endTime, int count);
  void loadMessagesFrom(int64_t startTime, int64_t endTime, int count, MessageListCompletion completion);
  // Up to |count| messages of any of the body types |types|.
  void searchMessagesWithTypes(const std::vector<long>& types, int64_t timestamp, int count, const std::string& sender,
                               QuaroChatMessageSearchDirection direction, MessageListCompletion completion);

  // ---- Page loads, older family ----------------------------------------------------------------------------
  // Blocking and without a login test: nothing without a core conversation, else the page.

  // Up to |limit| messages next to |startMessageId|; a negative limit asks for one, 0 for none.
  std::optional<MessageList> loadMoreMessagesFromId(const std::string& startMessageId, int limit,
                                                    QuaroChatMessageSearchDirection direction);
  std::optional<MessageList> loadMoreMessagesWithType(long type, int64_t before, int limit, const std::string& sender,
                                                      QuaroChatMessageSearchDirection direction);
  std::optional<MessageList> loadMoreMessagesContain(const std::string& keyword, int64_t before, int limit,
                                                     const std::string& sender,
                                                     QuaroChatMessageSearchDirection direction);
  std::optional<MessageList> loadMoreMessagesFrom(int64_t startTime, int64_t endTime, int maxCount);

 private:
  using CoreMessageList = std::vector<std::shared_ptr<tenvik::XQMessage>>;
  // Produces the core messages of one page of |conversation|; may set |error| (none of this
  // class's sources does).
  using MessageSource =
      std::function<CoreMessageList(tenvik::XQConversation& conversation, std::shared_ptr<QuaroChatError>& error)>;

  explicit QuaroChatConversation(std::shared_ptr<tenvik::XQConversation> coreConversation)
      : mCoreObject(std::move(coreConversation)) {}

  // The checks of a message edit, then |operation| on the core message.
  std::shared_ptr<QuaroChatError> handleMessage(
      const std::shared_ptr<QuaroChatMessage>& message,
      const std::function<bool(const std::shared_ptr<tenvik::XQMessage>&)>& operation);
  // The checks of an edit by message id, then |operation|.
  std::shared_ptr<QuaroChatError> handleMessageWithId(const std::string& messageId,
                                                      const std::function<bool()>& operation);
  // A conversation-wide edit: the login test, then |operation|.
  std::shared_ptr<QuaroChatError> handleConversation(const std::function<bool()>& operation);
  // The blocking page load over |source|.
  MessageList loadMessagesSync(const MessageSource& source) const;
  // The non-blocking page load over |source|.
  void loadMessages(MessageSource source, MessageListCompletion completion) const;
  // The older family's page load over |source| (nothing without a core conversation).
  std::optional<MessageList> loadMore(const MessageSource& source) const;

  bool mIsChatThread = false;
  std::shared_ptr<tenvik::XQConversation> mCoreObject;
};

}  // namespace quaro
