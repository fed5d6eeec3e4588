/*
 * Supplies placeholder bodies that ignore their arguments and touch no state. Calls with a
 * completion pass it, with the not-available error, to completeOnMain; calls without one return
 * that error, or an empty list, null or nullopt where the return type has no room for an error.
 * The using-declaration below puts quarochat's QuaroChatError into namespace quaro, where
 * api/QuaroChatError.h defines another class of that name, so that header cannot be included here
 * too.
 */
#include "api/QuaroChatCoreAccess.h"
#include "api/QuaroChatManager.h"

// The conversation half of the chat manager: local and server conversations, server history and
// group receipts, local search and deletion, translation, reports, pinned messages and counts.
// Every operation answers the not-available error until it is built.

namespace quarochat {

// Gives null even for a valid core conversation, so a caller must test the result and not only its
// own argument. The definition sits in namespace quarochat because its class belongs there, unlike
// the manager below.
std::shared_ptr<QuaroChatConversation> QuaroChatCoreAccess::initWithCoreConversation(
    const std::shared_ptr<tenvik::XQConversation>& coreConversation) {
  (void)coreConversation;
  return nullptr;
}

}  // namespace quarochat

namespace quaro {

namespace qc = quarochat;
using qc::IQuaroChatManager;
using qc::QuaroChatError;

// The empty list looks the same as having no conversations. The return type needs the
// IQuaroChatManager prefix because it stands before the QuaroChatManager:: qualifier; parameter
// lists and bodies come after it and can use the nested names bare.
IQuaroChatManager::ConversationList QuaroChatManager::getAllConversations() { return {}; }

// Unlike the overload without arguments, this one can tell "no answer" from "no conversations":
// nullopt is not an empty list, and a caller must test it before reading the value.
std::optional<IQuaroChatManager::ConversationList> QuaroChatManager::getAllConversations(bool sort) {
  (void)sort;
  return std::nullopt;
}

// Null is the only signal here, as the signature carries no error.
IQuaroChatManager::ConversationPtr QuaroChatManager::getConversationWithConvId(const std::string& conversationId) {
  (void)conversationId;
  return nullptr;
}

// Null comes back even when createIfNotExist is true, so that flag does not spare the caller a
// null test.
IQuaroChatManager::ConversationPtr QuaroChatManager::getConversation(const std::string& conversationId,
                                                                     qc::QuaroChatConversationType type,
                                                                     bool createIfNotExist) {
  (void)conversationId;
  (void)type;
  (void)createIfNotExist;
  return nullptr;
}

// Differs from the overload above only in the isThread argument, and gives null whether it is true
// or false.
IQuaroChatManager::ConversationPtr QuaroChatManager::getConversation(const std::string& conversationId,
                                                                     qc::QuaroChatConversationType type,
                                                                     bool createIfNotExist, bool isThread) {
  (void)conversationId;
  (void)type;
  (void)createIfNotExist;
  (void)isThread;
  return nullptr;
}

// A filled optional means failure, and here it is always filled: neither the conversation nor its
// messages are removed, whatever deleteMessages says.
std::optional<qc::QuaroChatError> QuaroChatManager::deleteConversation(const std::string& conversationId,
                                                                       bool deleteMessages) {
  (void)conversationId;
  (void)deleteMessages;
  return notAvailableError();
}

void QuaroChatManager::deleteConversation(const std::string& conversationId, bool isDeleteMessages,
                                          ConversationIdCompletion completion) {
  (void)conversationId;
  (void)isDeleteMessages;
  // The template argument names the type the completion receives, and the error is converted to
  // it. Here that is a result that could also hold a conversation id; no id is passed back, so a
  // caller must look at the error first.
  completeOnMain<qc::QuaroChatResult<std::string>>(std::move(completion), notAvailableError());
}

// The list is not looked at, so an empty one gets the error too and does not count as a trivial
// success.
std::optional<qc::QuaroChatError> QuaroChatManager::deleteConversations(const ConversationList& conversations,
                                                                        bool deleteMessages) {
  (void)conversations;
  (void)deleteMessages;
  return notAvailableError();
}

void QuaroChatManager::deleteConversations(const ConversationList& conversations, bool isDeleteMessages,
                                           ErrorCompletion completion) {
  (void)conversations;
  (void)isDeleteMessages;
  // The completion carries no value, so its argument is a bare optional error, in which an empty
  // optional would stand for success.
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// Nothing is stored, and the list is neither checked nor changed; the caller's conversations stay
// as they were.
std::optional<qc::QuaroChatError> QuaroChatManager::importConversations(const ConversationList& conversations) {
  (void)conversations;
  return notAvailableError();
}

// Reports through the completion what the overload above returns directly. The completion is taken
// by value and moved on, so it must not be used after this call.
void QuaroChatManager::importConversations(const ConversationList& conversations, ErrorCompletion completion) {
  (void)conversations;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// The filter is never called, so code that relies on side effects inside it sees none. The empty
// list does not mean that the filter turned everything down.
IQuaroChatManager::ConversationList QuaroChatManager::filterConversationsFromDB(
    bool cleanCache, const std::function<bool(const ConversationPtr&)>& filter) {
  (void)cleanCache;
  (void)filter;
  return {};
}

// With no return value and no completion, the call cannot report that nothing was cleared.
void QuaroChatManager::cleanConversationsMemoryCache() {}

// Unread counts stay untouched. This operation has no completion form here, so the returned
// optional is its only report.
std::optional<qc::QuaroChatError> QuaroChatManager::markAllConversationsAsRead() { return notAvailableError(); }

// The list type is wrapped in a result, so a failure stays distinct from an empty server list,
// which getAllConversations() cannot express.
void QuaroChatManager::getConversationsFromServer(ConversationsCompletion completion) {
  completeOnMain<qc::QuaroChatResult<ConversationList>>(std::move(completion), notAvailableError());
}

// Page number and size are not range-checked; page 0 or size 0 gets the same answer as any other.
void QuaroChatManager::getConversationsFromServerByPage(uint64_t pageNumber, uint64_t pageSize,
                                                        ConversationsCompletion completion) {
  (void)pageNumber;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<ConversationList>>(std::move(completion), notAvailableError());
}

// The cursor form answers with a QuaroChatCursorResult inside the result, where the page-number
// form above uses a plain list. Its page size is a uint8_t, so a caller's 300 would arrive as 44
// (300 - 256).
void QuaroChatManager::getConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                            ConversationPageCompletion completion) {
  (void)cursor;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<ConversationPtr>>>(std::move(completion),
                                                                                  notAvailableError());
}

// Shares the completion type of the general cursor query above, so one handler can serve both.
void QuaroChatManager::getPinnedConversationsFromServerWithCursor(const std::string& cursor, uint8_t pageSize,
                                                                  ConversationPageCompletion completion) {
  (void)cursor;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<ConversationPtr>>>(std::move(completion),
                                                                                  notAvailableError());
}

// The pinOnly flag has no influence on the answer: true and false both lead to the same error.
void QuaroChatManager::getConversationsFromServerWithPinOnly(bool pinOnly, const std::string& cursor, uint8_t pageSize,
                                                             ConversationPageCompletion completion) {
  (void)pinOnly;
  (void)cursor;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<ConversationPtr>>>(std::move(completion),
                                                                                  notAvailableError());
}

// This overload takes an optional filter where the other takes a page size; the type of the second
// argument decides which one is called.
void QuaroChatManager::getConversationsFromServerWithCursor(
    const std::string& cursor, const std::optional<qc::QuaroChatConversationFilter>& filter,
    ConversationPageCompletion completion) {
  (void)cursor;
  (void)filter;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<ConversationPtr>>>(std::move(completion),
                                                                                  notAvailableError());
}

// One call covers pinning and unpinning through isPinned; neither changes any state here.
void QuaroChatManager::pinConversation(const std::string& conversationId, bool isPinned, ErrorCompletion completion) {
  (void)conversationId;
  (void)isPinned;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// The mark is a plain int32_t and is not range-checked, and the ids are not looked up.
void QuaroChatManager::addConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                                           ErrorCompletion completion) {
  (void)conversationIds;
  (void)mark;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// Takes the same arguments as addConversationMark, but does not depend on an earlier call to it: a
// mark that was never added gets the same error.
void QuaroChatManager::removeConversationMark(const std::vector<std::string>& conversationIds, int32_t mark,
                                              ErrorCompletion completion) {
  (void)conversationIds;
  (void)mark;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// Success would carry a conversation id, as with the local deleteConversation, so the two share a
// completion type. No request is sent, with or without isDeleteServerMessages.
void QuaroChatManager::deleteServerConversation(const std::string& conversationId,
                                                qc::QuaroChatConversationType conversationType,
                                                bool isDeleteServerMessages, ConversationIdCompletion completion) {
  (void)conversationId;
  (void)conversationType;
  (void)isDeleteServerMessages;
  completeOnMain<qc::QuaroChatResult<std::string>>(std::move(completion), notAvailableError());
}

// Local data survives as well as server data: clearServerData is ignored and nothing is cleared in
// either case.
void QuaroChatManager::deleteAllMessagesAndConversations(bool clearServerData, ErrorCompletion completion) {
  (void)clearServerData;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// The error is converted into the result type on return, so this form needs no completion. A
// caller must check for the error before reading the message page.
qc::QuaroChatResult<qc::QuaroChatCursorResult<IQuaroChatManager::MessagePtr>>
QuaroChatManager::fetchHistoryMessagesFromServer(const std::string& conversationId,
                                                 qc::QuaroChatConversationType conversationType,
                                                 const std::string& startMessageId,
                                                 qc::QuaroChatMessageSearchDirection fetchDirection, int32_t pageSize) {
  (void)conversationId;
  (void)conversationType;
  (void)startMessageId;
  (void)fetchDirection;
  (void)pageSize;
  return notAvailableError();
}

// The form without a direction does not forward to the one above; each has its own body, so a
// change to one does not reach the other.
qc::QuaroChatResult<qc::QuaroChatCursorResult<IQuaroChatManager::MessagePtr>>
QuaroChatManager::fetchHistoryMessagesFromServer(const std::string& conversationId,
                                                 qc::QuaroChatConversationType conversationType,
                                                 const std::string& startMessageId, int32_t pageSize) {
  (void)conversationId;
  (void)conversationType;
  (void)startMessageId;
  (void)pageSize;
  return notAvailableError();
}

// Delivers the same result type as the returning form, but through the completion.
void QuaroChatManager::asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                                           qc::QuaroChatConversationType conversationType,
                                                           const std::string& startMessageId,
                                                           qc::QuaroChatMessageSearchDirection fetchDirection,
                                                           int32_t pageSize, MessagePageCompletion completion) {
  (void)conversationId;
  (void)conversationType;
  (void)startMessageId;
  (void)fetchDirection;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<MessagePtr>>>(std::move(completion),
                                                                             notAvailableError());
}

// Also stands alone: the missing direction is not filled in with a default and passed to the
// longer overload.
void QuaroChatManager::asyncFetchHistoryMessagesFromServer(const std::string& conversationId,
                                                           qc::QuaroChatConversationType conversationType,
                                                           const std::string& startMessageId, int32_t pageSize,
                                                           MessagePageCompletion completion) {
  (void)conversationId;
  (void)conversationType;
  (void)startMessageId;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<MessagePtr>>>(std::move(completion),
                                                                             notAvailableError());
}

// Answers with a page type of its own, QuaroChatGroupMessageAckPage, in place of the generic
// cursor result used for messages and conversations.
void QuaroChatManager::asyncFetchGroupMessageAcksFromServer(const std::string& messageId, const std::string& groupId,
                                                            const std::string& startGroupAckId, int32_t pageSize,
                                                            GroupAckPageCompletion completion) {
  (void)messageId;
  (void)groupId;
  (void)startGroupAckId;
  (void)pageSize;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatGroupMessageAckPage>>(std::move(completion), notAvailableError());
}

// The option may be nullopt; it is not opened here, so an absent option and a filled one are
// treated alike.
void QuaroChatManager::fetchMessagesFromServerBy(const std::string& conversationId,
                                                 qc::QuaroChatConversationType conversationType,
                                                 const std::string& cursor, uint32_t pageSize,
                                                 const std::optional<qc::QuaroChatFetchServerMessagesOption>& option,
                                                 MessagePageCompletion completion) {
  (void)conversationId;
  (void)conversationType;
  (void)cursor;
  (void)pageSize;
  (void)option;
  completeOnMain<qc::QuaroChatResult<qc::QuaroChatCursorResult<MessagePtr>>>(std::move(completion),
                                                                             notAvailableError());
}

// This form has no way to report an error, so its empty list can mean "not available" as well as
// "no match". The completion overload below keeps the two apart.
IQuaroChatManager::MessageList QuaroChatManager::loadMessagesWithType(
    qc::QuaroChatMessageBodyType type, int64_t timestamp, int32_t count, const std::string& fromUser,
    qc::QuaroChatMessageSearchDirection searchDirection) {
  (void)type;
  (void)timestamp;
  (void)count;
  (void)fromUser;
  (void)searchDirection;
  return {};
}

void QuaroChatManager::loadMessagesWithType(qc::QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                            const std::string& fromUser,
                                            qc::QuaroChatMessageSearchDirection searchDirection,
                                            MessagesCompletion completion) {
  (void)type;
  (void)timestamp;
  (void)count;
  (void)fromUser;
  (void)searchDirection;
  completeOnMain<qc::QuaroChatResult<MessageList>>(std::move(completion), notAvailableError());
}

// Takes several body types where loadMessagesWithType takes one. An empty type list is not treated
// specially.
void QuaroChatManager::searchMessagesWithTypes(const std::vector<qc::QuaroChatMessageBodyType>& types,
                                               int64_t timestamp, int32_t count, const std::string& fromUser,
                                               qc::QuaroChatMessageSearchDirection searchDirection,
                                               MessagesCompletion completion) {
  (void)types;
  (void)timestamp;
  (void)count;
  (void)fromUser;
  (void)searchDirection;
  completeOnMain<qc::QuaroChatResult<MessageList>>(std::move(completion), notAvailableError());
}

// As with the search by type, only the completion forms can say that the search did not run.
IQuaroChatManager::MessageList QuaroChatManager::loadMessagesWithKeyword(
    const std::string& keyword, int64_t timestamp, int32_t count, const std::string& fromUser,
    qc::QuaroChatMessageSearchDirection searchDirection) {
  (void)keyword;
  (void)timestamp;
  (void)count;
  (void)fromUser;
  (void)searchDirection;
  return {};
}

// The keyword is passed over unread, so an empty one gets the same error as any other.
void QuaroChatManager::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                               const std::string& fromUser,
                                               qc::QuaroChatMessageSearchDirection searchDirection,
                                               MessagesCompletion completion) {
  (void)keyword;
  (void)timestamp;
  (void)count;
  (void)fromUser;
  (void)searchDirection;
  completeOnMain<qc::QuaroChatResult<MessageList>>(std::move(completion), notAvailableError());
}

// The extra scope argument sits before the completion and picks this overload; the shorter one
// does not call it with a default scope.
void QuaroChatManager::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                               const std::string& fromUser,
                                               qc::QuaroChatMessageSearchDirection searchDirection,
                                               qc::QuaroChatMessageSearchScope scope, MessagesCompletion completion) {
  (void)keyword;
  (void)timestamp;
  (void)count;
  (void)fromUser;
  (void)searchDirection;
  (void)scope;
  completeOnMain<qc::QuaroChatResult<MessageList>>(std::move(completion), notAvailableError());
}

// No message is deleted for any timestamp, 0 included.
void QuaroChatManager::deleteMessagesBefore(uint64_t timestamp, ErrorCompletion completion) {
  (void)timestamp;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// This overload picks messages by time and the next by id; the type of the second argument, a
// double or a vector of strings, decides between them.
void QuaroChatManager::removeMessagesFromServerWithConversation(const ConversationPtr& conversation, double timeStamp,
                                                                ErrorCompletion completion) {
  (void)conversation;
  (void)timeStamp;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// The conversation pointer is not dereferenced in either overload, so a null one gets the error in
// the same way.
void QuaroChatManager::removeMessagesFromServerWithConversation(const ConversationPtr& conversation,
                                                                const std::vector<std::string>& messageIds,
                                                                ErrorCompletion completion) {
  (void)conversation;
  (void)messageIds;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// The only input is the completion, so a repeated call gives the same error again; nothing is
// cached between calls.
void QuaroChatManager::fetchSupportedLanguages(LanguagesCompletion completion) {
  completeOnMain<qc::QuaroChatResult<std::vector<qc::QuaroChatTranslateLanguage>>>(std::move(completion),
                                                                                   notAvailableError());
}

// The message passed in is not modified, and the completion gets an error in place of a message.
void QuaroChatManager::translateMessage(const MessagePtr& message, const std::vector<std::string>& targetLanguages,
                                        MessageCompletion completion) {
  (void)message;
  (void)targetLanguages;
  completeOnMain<qc::QuaroChatResult<MessagePtr>>(std::move(completion), notAvailableError());
}

// The report reaches no server: id, tag and reason are discarded once the error has been handed
// on.
void QuaroChatManager::reportMessageWithId(const std::string& messageId, const std::string& tag,
                                           const std::string& reason, ErrorCompletion completion) {
  (void)messageId;
  (void)tag;
  (void)reason;
  completeOnMain<std::optional<QuaroChatError>>(std::move(completion), notAvailableError());
}

// Takes a message id, but its completion is typed for a message, so a handler must expect a result
// without one.
void QuaroChatManager::pinMessage(const std::string& messageId, MessageCompletion completion) {
  (void)messageId;
  completeOnMain<qc::QuaroChatResult<MessagePtr>>(std::move(completion), notAvailableError());
}

// Uses the same completion type as pinMessage and does not check whether the message was pinned.
void QuaroChatManager::unpinMessage(const std::string& messageId, MessageCompletion completion) {
  (void)messageId;
  completeOnMain<qc::QuaroChatResult<MessagePtr>>(std::move(completion), notAvailableError());
}

// The list sits inside a result, so the error cannot be mistaken for a conversation without pinned
// messages.
void QuaroChatManager::getPinnedMessagesFromServer(const std::string& conversationId, MessagesCompletion completion) {
  (void)conversationId;
  completeOnMain<qc::QuaroChatResult<MessageList>>(std::move(completion), notAvailableError());
}

// The count is an int64_t inside a result: the error arrives as an error and not as a count of 0.
void QuaroChatManager::getMessageCountWithCompletion(CountCompletion completion) {
  completeOnMain<qc::QuaroChatResult<int64_t>>(std::move(completion), notAvailableError());
}

}  // namespace quaro
