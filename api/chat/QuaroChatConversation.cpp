/*
 * Lets the host read, edit and page through one conversation of the message store by way of a core
 * conversation object. Edits run on the caller's thread and return an optional error, where
 * nothing means success. A page load first packs its query into a ConversationSource; a shared
 * runner then executes it, either at once or on the global queue with the completion on the main
 * queue. The message edits and these loads check the login state first, while property reads and
 * the loadMoreMessages family go straight to the core. Removal on the server is passed to the chat
 * manager.
 */
#include "quarochat/QuaroChatConversation.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatLoginState.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/utils/QuaroChatLog.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQSet.h"
#include "quarochat/IQuaroChatManager.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageBody.h"
#include "src/store/XQConversation.h"
#include "src/store/XQDatabase.h"

namespace quarochat {
namespace {

using tenvik::XQConversation;
using tenvik::XQMessage;
using CoreBodyType = tenvik::XQMessageBody::XQMessageBodyType;
using CoreMessages = std::vector<std::shared_ptr<XQMessage>>;

constexpr char kConversationInvalidMessage[] = "Invalid message";
constexpr char kConversationNotLogin[] = "Not login";
constexpr char kConversationDatabaseFailed[] = "Database operation failed";
constexpr char kConversationParamInvalid[] = "Param Invalid";
// DatabaseError goes out with two different texts: this one comes from removeMessagesStart,
// kConversationDatabaseFailed from the other edits and the asynchronous loads.
constexpr char kConversationDatabaseError[] = "Database operation error";
constexpr char kConversationInvalid[] = "Conversation Invalid";

QuaroChatError conversationError(QuaroChatErrorCode code, const char* text) { return QuaroChatError(code, text); }

XQConversation::XQMessageSearchDirection conversationCoreDirection(QuaroChatMessageSearchDirection direction) {
  // The number is carried over unchanged, so both direction enums must list their values in the
  // same order.
  return static_cast<XQConversation::XQMessageSearchDirection>(static_cast<int32_t>(direction));
}

// The core body type of the public body type |type| (core type plus one), or nothing for a value
// that names no body kind: left out of a set of types, it could match no message there.
std::optional<CoreBodyType> conversationCoreBodyType(QuaroChatMessageBodyType type) {
  const int32_t core = static_cast<int32_t>(type) - 1;
  // The bounds rely on the core kinds running without gaps from TEXT to COMBINE. A kind added
  // after COMBINE would be rejected here until the upper bound is moved.
  if (core < tenvik::XQMessageBody::TEXT || core > tenvik::XQMessageBody::COMBINE) return std::nullopt;
  return static_cast<CoreBodyType>(core);
}

// A count below 1 asks for one message.
int32_t conversationAtLeastOne(int32_t count) { return count < 1 ? 1 : count; }

// One wrapper per core message, in order; empty entries are skipped.
QuaroChatConversation::MessageList conversationWrapped(const CoreMessages& messages) {
  QuaroChatConversation::MessageList result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    if (!message) continue;
    // A message that yields no wrapper is dropped as well, so the list can be shorter than the
    // page the core returned.
    if (auto wrapper = QuaroChatCoreAccess::initWithCoreMessage(message)) result.push_back(std::move(wrapper));
  }
  return result;
}

std::shared_ptr<XQConversation> conversationCore(const std::shared_ptr<void>& held) {
  // The returned pointer is an owner of its own: the local copy each method takes keeps the core
  // conversation alive until that method ends. The cast relies on the held pointer having been
  // made from an XQConversation.
  return std::static_pointer_cast<XQConversation>(held);
}

// A page query over the core conversation.
using ConversationSource = std::function<CoreMessages(XQConversation&)>;

ConversationSource conversationIdSource(std::string startMessageId, int32_t count,
                                        QuaroChatMessageSearchDirection direction) {
  // The closure owns a copy of the id, since it may run on another queue after the caller's string
  // is gone. The other sources capture their strings by value for the same reason.
  return [startMessageId = std::move(startMessageId), count, direction](XQConversation& core) {
    return core.loadMoreMessages(startMessageId, count, conversationCoreDirection(direction));
  };
}

ConversationSource conversationTypeSource(QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                          std::string sender, QuaroChatMessageSearchDirection direction) {
  // The public value less one goes to the core as it is: the core's query reads a value that
  // names no body kind as text.
  return [type, timestamp, count, sender = std::move(sender), direction](XQConversation& core) {
    const auto coreType = static_cast<CoreBodyType>(static_cast<int32_t>(type) - 1);
    // The kind as first argument selects the overload that filters by type; the keyword source
    // calls the same name with a string in that place.
    return core.loadMoreMessages(coreType, timestamp, count, sender, conversationCoreDirection(direction));
  };
}

ConversationSource conversationKeywordSource(std::string keyword, int64_t timestamp, int32_t count,
                                             std::string sender, QuaroChatMessageSearchDirection direction) {
  return [keyword = std::move(keyword), timestamp, count, sender = std::move(sender), direction](XQConversation& core) {
    return core.loadMoreMessages(keyword, timestamp, count, sender, conversationCoreDirection(direction));
  };
}

ConversationSource conversationCustomSource(std::string keyword, int64_t timestamp, int32_t count, std::string sender,
                                            QuaroChatMessageSearchDirection direction) {
  return [keyword = std::move(keyword), timestamp, count, sender = std::move(sender), direction](XQConversation& core) {
    // The arguments are the same as in the keyword source and only the core query differs, so a
    // mix-up of the two would still compile.
    return core.loadMoreCustomMessages(keyword, timestamp, count, sender, conversationCoreDirection(direction));
  };
}

ConversationSource conversationRangeSource(int64_t startTime, int64_t endTime, int32_t count) {
  // The overload is picked by the argument types, two 64-bit times and a 32-bit count. This form
  // takes neither a sender nor a direction.
  return [startTime, endTime, count](XQConversation& core) { return core.loadMoreMessages(startTime, endTime, count); };
}

// The blocking newer-family load: empty while logged out. Its form returns the list alone, so a
// page the store could not read to the end is told in the log.
QuaroChatConversation::MessageList conversationLoadSync(const QuaroChatConversation& self,
                                                        const ConversationSource& source) {
  // The core pointer is taken once and kept for the whole load, so the object checked below is the
  // one that is queried.
  auto core = QuaroChatCoreAccess::getCoreConversation(self);
  if (!QuaroChatCoreAccess::isOwnerLoggedIn(self) || !core) return {};
  // The store remembers its last error between queries. Without this reset, a failure from an
  // earlier query would be logged against this load.
  tenvik::XQDatabase::clearLastQueryError();
  QuaroChatConversation::MessageList page = conversationWrapped(source(*core));
  // Read right after the query, before another one can replace the code. A nonzero code does not
  // discard the page: the messages read up to that point are still returned.
  if (const int code = tenvik::XQDatabase::lastQueryError(); code != 0) {
    quaro::QuaroChatLog::log("load messages stopped by store error " + std::to_string(code) + " after " +
                             std::to_string(page.size()) + " messages");
  }
  return page;
}

// The non-blocking load: the store is read on the global queue, |completion| runs once on the
// main queue.
void conversationLoadAsync(const QuaroChatConversation& self, ConversationSource source,
                           QuaroChatConversation::MessageListCompletion completion) {
  // Without a completion nobody could receive the page, so the store is not read at all.
  if (!completion) return;
  // The captured shared pointer keeps the conversation alive until the load has run, even if the
  // host lets go of it. shared_from_this needs the conversation to be owned by a shared pointer
  // already; on a stack object it would throw.
  quaro::QuaroChatGlobalQueue::async([owner = self.shared_from_this(), source = std::move(source),
                                      completion = std::move(completion)]() mutable {
    // Starts empty and is filled exactly once by whichever branch below applies, which is what
    // makes the dereference at the end valid.
    std::optional<QuaroChatResult<QuaroChatConversation::MessageList>> result;
    auto core = QuaroChatCoreAccess::getCoreConversation(*owner);
    // Tested when the work runs, not when it was requested: a logout in between ends in
    // UserNotLogin. It also comes before the test for a missing core, so when both apply the login
    // error is the one reported.
    if (!QuaroChatCoreAccess::isOwnerLoggedIn(*owner)) {
      result.emplace(conversationError(QuaroChatErrorCode::UserNotLogin, kConversationNotLogin));
    } else if (!core) {
      result.emplace(conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseFailed));
    } else {
      // Only what this load's own queries meet counts (a filter that matches no body kind asks
      // nothing of the store).
      tenvik::XQDatabase::clearLastQueryError();
      QuaroChatConversation::MessageList page = conversationWrapped(source(*core));
      // The store reports a page it could not read to the end (a damaged page, an I/O error) on
      // this thread: the completion gets the error with the messages read before it; the log
      // names the store's code.
      if (const int code = tenvik::XQDatabase::lastQueryError(); code != 0) {
        quaro::QuaroChatLog::log("load messages stopped by store error " + std::to_string(code) + " after " +
                                 std::to_string(page.size()) + " messages");
        result.emplace(conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseFailed),
                       std::move(page));
      } else {
        result.emplace(std::move(page));
      }
    }
    // The inner lambda is mutable so that the page can really be moved into the completion; in a
    // constant closure std::move would fall back to a copy or fail to compile.
    quaro::QuaroChatDispatchQueue::mainQueue()->async(
        [completion = std::move(completion), result = std::move(*result)]() mutable { completion(std::move(result)); });
  });
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

QuaroChatConversation::QuaroChatConversation(std::shared_ptr<void> coreConversation)
    : mCoreObject(std::move(coreConversation)) {}

// ---- Properties --------------------------------------------------------------------------------

std::string QuaroChatConversation::conversationId() const {
  auto core = conversationCore(mCoreObject);
  return core ? quaro::QuaroChatStringUtil::stdToNSString(core->conversationId()) : std::string();
}

QuaroChatConversationType QuaroChatConversation::type() const {
  auto core = conversationCore(mCoreObject);
  // The core's number is taken over as it is, so the two type enums must agree. Without a core
  // object the conversation reads as a Chat.
  return core ? static_cast<QuaroChatConversationType>(core->conversationType()) : QuaroChatConversationType::Chat;
}

int32_t QuaroChatConversation::unreadMessagesCount() const {
  auto core = conversationCore(mCoreObject);
  return core ? core->unreadMessagesCount() : 0;
}

int32_t QuaroChatConversation::messagesCount() const {
  auto core = conversationCore(mCoreObject);
  return core ? core->messagesCount() : 0;
}

std::optional<QuaroChatDictionary> QuaroChatConversation::ext() const {
  auto core = conversationCore(mCoreObject);
  if (!core) return std::nullopt;
  // Missing, empty and unparsable extensions and JSON that is no dictionary all read as nothing,
  // so a caller cannot tell these cases apart.
  const std::string text = quaro::QuaroChatStringUtil::stdToNSString(core->extField());
  if (text.empty()) return std::nullopt;
  std::optional<QuaroChatValue> value = QuaroChatValue::fromJson(text);
  // The extension is a dictionary; JSON of any other shape does not pass for one.
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->dictionaryValue();
}

void QuaroChatConversation::setExt(const QuaroChatDictionary& ext) {
  auto core = conversationCore(mCoreObject);
  // A thread conversation takes no extension: the call returns without storing or logging
  // anything.
  if (!core || core->isThread()) return;
  std::string text;
  // An empty dictionary is stored as empty text and not as "{}", which clears the extension; ext()
  // then reads nothing.
  if (!ext.empty()) {
    std::optional<std::string> json = QuaroChatValue(ext).toJson();
    if (!json) {
      // Keep what is stored rather than clear it for a dictionary JSON cannot carry.
      quaro::QuaroChatLog::log("setExt error: the extension cannot be written as JSON");
      return;
    }
    text = quaro::QuaroChatStringUtil::stdToNSString(*json);
  }
  core->setExtField(text);
}

bool QuaroChatConversation::isChatThread() const {
  auto core = conversationCore(mCoreObject);
  // A conversation without a core object reads as no thread, and likewise as not pinned in
  // isPinned.
  return core && core->isThread();
}

bool QuaroChatConversation::isPinned() const {
  auto core = conversationCore(mCoreObject);
  return core && core->isPinned();
}

int64_t QuaroChatConversation::pinnedTime() const {
  auto core = conversationCore(mCoreObject);
  return core ? core->pinnedTime() : 0;
}

std::shared_ptr<QuaroChatMessage> QuaroChatConversation::latestMessage() const {
  auto core = conversationCore(mCoreObject);
  if (!core) return nullptr;
  std::shared_ptr<XQMessage> latest = core->latestMessage();
  return latest ? QuaroChatCoreAccess::initWithCoreMessage(latest) : nullptr;
}

std::vector<int64_t> QuaroChatConversation::marks() const {
  std::vector<int64_t> result;
  auto core = conversationCore(mCoreObject);
  if (!core) return result;
  // Every one of the 64 bits is a mark, the sign bit (mark 63) included.
  uint64_t bits = static_cast<uint64_t>(core->markValue());
  // A mark value of 5, binary 101, gives the marks 0 and 2. The loop stops once no set bits
  // remain, after 64 rounds at most. The bits must stay unsigned: shifting a negative signed value
  // right would normally keep bringing in ones, and the value would never reach zero.
  for (int64_t index = 0; bits != 0; ++index, bits >>= 1) {
    if (bits & 1u) result.push_back(index);
  }
  return result;
}

int32_t QuaroChatConversation::disturbType() const {
  auto core = conversationCore(mCoreObject);
  if (!core) return 0;
  const unsigned int remind = core->remindType();
  // Only 1 and 2 are passed on; any other value, 3 for example, reads as 0, the same as a
  // conversation without a core object.
  return remind == 1 || remind == 2 ? static_cast<int32_t>(remind) : 0;
}

// ---- Edits -------------------------------------------------------------------------------------

namespace {

// The checks of a message edit, then |operation| on the core message.
std::optional<QuaroChatError> conversationEditMessage(
    bool loggedIn, const std::shared_ptr<XQConversation>& core, const std::shared_ptr<QuaroChatMessage>& message,
    const std::function<bool(XQConversation&, const std::shared_ptr<XQMessage>&)>& operation) {
  // The message is checked before the login state, so a null message gives MessageInvalid even
  // while logged out. A message without a core object counts as invalid too.
  std::shared_ptr<XQMessage> coreMessage = message ? QuaroChatCoreAccess::getCoreMessage(*message) : nullptr;
  if (!coreMessage) return conversationError(QuaroChatErrorCode::MessageInvalid, kConversationInvalidMessage);
  if (!loggedIn) {
    return conversationError(QuaroChatErrorCode::UserNotLogin, kConversationNotLogin);
  }
  // The operation runs only with a core object present. A missing one and an operation that
  // returns false give the same error, so the host cannot tell them apart.
  if (!core || !operation(*core, coreMessage)) {
    return conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseFailed);
  }
  return std::nullopt;
}

// The checks of an edit by message id, then |operation|.
std::optional<QuaroChatError> conversationEditById(bool loggedIn, const std::shared_ptr<XQConversation>& core,
                                                   const std::string& messageId,
                                                   const std::function<bool(XQConversation&)>& operation) {
  // Same order of checks as for whole messages: the id, then the login, then the store. The login
  // state is a plain value the caller read just before, so it is not looked at again while the
  // operation runs.
  if (messageId.empty()) return conversationError(QuaroChatErrorCode::MessageInvalid, kConversationInvalidMessage);
  if (!loggedIn) {
    return conversationError(QuaroChatErrorCode::UserNotLogin, kConversationNotLogin);
  }
  if (!core || !operation(*core)) {
    return conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseFailed);
  }
  return std::nullopt;
}

}  // namespace

// Differs from appendMessage and updateMessageChange only in the core operation it passes; the
// checks, their order and the error codes are shared through conversationEditMessage.
std::optional<QuaroChatError> QuaroChatConversation::insertMessage(const std::shared_ptr<QuaroChatMessage>& message) {
  return conversationEditMessage(QuaroChatCoreAccess::isOwnerLoggedIn(*this), conversationCore(mCoreObject), message,
                                 [](XQConversation& core, const auto& m) { return core.insertMessage(m); });
}

std::optional<QuaroChatError> QuaroChatConversation::appendMessage(const std::shared_ptr<QuaroChatMessage>& message) {
  return conversationEditMessage(QuaroChatCoreAccess::isOwnerLoggedIn(*this), conversationCore(mCoreObject), message,
                                 [](XQConversation& core, const auto& m) { return core.appendMessage(m); });
}

std::optional<QuaroChatError> QuaroChatConversation::updateMessageChange(
    const std::shared_ptr<QuaroChatMessage>& message) {
  return conversationEditMessage(QuaroChatCoreAccess::isOwnerLoggedIn(*this), conversationCore(mCoreObject), message,
                                 [](XQConversation& core, const auto& m) { return core.updateMessage(m); });
}

std::optional<QuaroChatError> QuaroChatConversation::deleteMessageWithId(const std::string& messageId) {
  // The operation may capture the id by reference because conversationEditById runs it before
  // returning and does not keep it.
  return conversationEditById(QuaroChatCoreAccess::isOwnerLoggedIn(*this), conversationCore(mCoreObject), messageId,
                              [&messageId](XQConversation& core) { return core.removeMessage(messageId); });
}

std::optional<QuaroChatError> QuaroChatConversation::markMessageAsReadWithId(const std::string& messageId) {
  return conversationEditById(QuaroChatCoreAccess::isOwnerLoggedIn(*this), conversationCore(mCoreObject), messageId,
                              [&messageId](XQConversation& core) { return core.markMessageAsRead(messageId, true); });
}

QuaroChatResult<std::shared_ptr<QuaroChatMessage>> QuaroChatConversation::loadMessageWithId(
    const std::string& messageId) {
  std::shared_ptr<QuaroChatMessage> found;
  // The operation hands its message out through the captured variable and returns false when there
  // is none. An id the store does not know therefore ends in DatabaseError, not in a code of its
  // own.
  auto failure = conversationEditById(QuaroChatCoreAccess::isOwnerLoggedIn(*this), conversationCore(mCoreObject), messageId, [&](XQConversation& core) {
    std::shared_ptr<XQMessage> stored = core.loadMessage(messageId);
    if (stored) found = QuaroChatCoreAccess::initWithCoreMessage(stored);
    return found != nullptr;
  });
  if (failure) return std::move(*failure);
  // Never null at this point: a load that produced no wrapper has already returned as a failure
  // above.
  return found;
}

std::optional<QuaroChatError> QuaroChatConversation::deleteAllMessages() {
  // There is no message or id to check here, so the login test comes first and the shared edit
  // helpers are not used.
  if (!QuaroChatCoreAccess::isOwnerLoggedIn(*this)) {
    return conversationError(QuaroChatErrorCode::UserNotLogin, kConversationNotLogin);
  }
  auto core = conversationCore(mCoreObject);
  // A missing core object is reported like a failed clear; the && order keeps a null pointer from
  // being called.
  if (!core || !core->clearAllMessages()) {
    return conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseFailed);
  }
  return std::nullopt;
}

std::optional<QuaroChatError> QuaroChatConversation::markAllMessagesAsRead() {
  if (!QuaroChatCoreAccess::isOwnerLoggedIn(*this)) {
    return conversationError(QuaroChatErrorCode::UserNotLogin, kConversationNotLogin);
  }
  auto core = conversationCore(mCoreObject);
  // Follows the same pattern as deleteAllMessages: no core object and a refused update both become
  // DatabaseError.
  if (!core || !core->markAllMessagesAsRead(true)) {
    return conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseFailed);
  }
  return std::nullopt;
}

std::optional<QuaroChatError> QuaroChatConversation::removeMessagesStart(int64_t startTime, int64_t endTime) {
  // Equal times are accepted, so 10 to 10 is a valid range. A negative start is fine as long as
  // the end is not negative: -5 to 0 passes, -5 to -1 is refused.
  if (endTime < startTime || endTime < 0) {
    return conversationError(QuaroChatErrorCode::InvalidParam, kConversationParamInvalid);
  }
  auto core = conversationCore(mCoreObject);
  // A missing core object has its own code here, InvalidConversation, where the other edits report
  // DatabaseError.
  if (!core) return conversationError(QuaroChatErrorCode::InvalidConversation, kConversationInvalid);
  if (!core->removeMessages(startTime, endTime)) {
    return conversationError(QuaroChatErrorCode::DatabaseError, kConversationDatabaseError);
  }
  return std::nullopt;
}

namespace {

// Completes a server removal whose chat manager is gone, on the main queue like every completion.
void completeWithManagerGone(QuaroChatConversation::ErrorCompletion completion) {
  // An empty completion must not be queued, since calling an empty std::function throws.
  if (!completion) return;
  quaro::QuaroChatDispatchQueue::mainQueue()->async([completion = std::move(completion)] {
    completion(conversationError(QuaroChatErrorCode::GeneralError, "The chat manager is gone."));
  });
}

}  // namespace

void QuaroChatConversation::removeMessagesFromServerWithTimeStamp(double timestamp, ErrorCompletion completion) {
  // The conversation holds its manager only weakly and does not keep it alive. The locked pointer
  // does so for the length of this call, so the manager cannot vanish between the test and the
  // use.
  auto manager = mManager.lock();
  if (!manager) {
    completeWithManagerGone(std::move(completion));
    return;
  }
  // The completion is handed over here, and from now on the manager has to call it. The manager
  // also receives a shared pointer to this conversation, so the conversation must itself be owned
  // by one.
  manager->removeMessagesFromServerWithConversation(shared_from_this(), timestamp, std::move(completion));
}

void QuaroChatConversation::removeMessagesFromServerMessageIds(const std::vector<std::string>& messageIds,
                                                               ErrorCompletion completion) {
  auto manager = mManager.lock();
  if (!manager) {
    completeWithManagerGone(std::move(completion));
    return;
  }
  // The type of the second argument picks the manager's overload: a list of ids here, a timestamp
  // in the method above.
  manager->removeMessagesFromServerWithConversation(shared_from_this(), messageIds, std::move(completion));
}

// ---- Reads -------------------------------------------------------------------------------------

std::shared_ptr<QuaroChatMessage> QuaroChatConversation::lastReceivedMessage() const {
  auto core = conversationCore(mCoreObject);
  if (!core) return nullptr;
  // Null when the core knows of no message from others, the same answer as without a core object.
  std::shared_ptr<XQMessage> latest = core->latestMessageFromOthers();
  return latest ? QuaroChatCoreAccess::initWithCoreMessage(latest) : nullptr;
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::pinnedMessages() const {
  auto core = conversationCore(mCoreObject);
  // Nothing means there is no core object; a conversation with no pinned messages gives an empty
  // list instead.
  if (!core) return std::nullopt;
  return conversationWrapped(core->pinnedMessages());
}

int64_t QuaroChatConversation::getMessageCountStart(int64_t startTime, int64_t endTime) const {
  auto core = conversationCore(mCoreObject);
  if (!core) return 0;
  // A reversed range is logged and counted as 0, as this method has no error to return. Equal
  // times pass and go to the core.
  if (endTime < startTime) {
    quaro::QuaroChatLog::log("getMessageCountStart error:startTime > endTime,return 0");
    return 0;
  }
  return core->messagesCount(startTime, endTime);
}

// ---- Page loads --------------------------------------------------------------------------------

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesStartFromId(
    const std::string& startMessageId, int32_t count, QuaroChatMessageSearchDirection direction) {
  // Reads the store on the caller's thread and returns only when the page is complete, so a long
  // page holds that thread up. The overload with a completion moves the same query to the global
  // queue.
  return conversationLoadSync(*this,
                              conversationIdSource(startMessageId, conversationAtLeastOne(count), direction));
}

void QuaroChatConversation::loadMessagesStartFromId(const std::string& startMessageId, int32_t count,
                                                    QuaroChatMessageSearchDirection direction,
                                                    MessageListCompletion completion) {
  // The count is raised to at least one and the id copied now, during the call; only the query
  // itself waits for the global queue.
  conversationLoadAsync(*this, conversationIdSource(startMessageId, conversationAtLeastOne(count), direction),
                        std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesWithType(
    QuaroChatMessageBodyType type, int64_t timestamp, int32_t count, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  // Both forms of this load build the same source, so a change to the query in
  // conversationTypeSource reaches the blocking and the queued form alike.
  return conversationLoadSync(*this, conversationTypeSource(type, timestamp, conversationAtLeastOne(count), sender, direction));
}

void QuaroChatConversation::loadMessagesWithType(QuaroChatMessageBodyType type, int64_t timestamp, int32_t count,
                                                 const std::string& sender, QuaroChatMessageSearchDirection direction,
                                                 MessageListCompletion completion) {
  conversationLoadAsync(*this,
                        conversationTypeSource(type, timestamp, conversationAtLeastOne(count), sender, direction),
                        std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesWithKeyword(
    const std::string& keyword, int64_t timestamp, int32_t count, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  return conversationLoadSync(*this, conversationKeywordSource(keyword, timestamp, conversationAtLeastOne(count), sender, direction));
}

void QuaroChatConversation::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                                    const std::string& sender,
                                                    QuaroChatMessageSearchDirection direction,
                                                    MessageListCompletion completion) {
  conversationLoadAsync(*this,
                        conversationKeywordSource(keyword, timestamp, conversationAtLeastOne(count), sender, direction),
                        std::move(completion));
}

void QuaroChatConversation::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                                    const std::string& sender,
                                                    QuaroChatMessageSearchDirection direction,
                                                    QuaroChatMessageSearchScope scope,
                                                    MessageListCompletion completion) {
  // Raised before the closure below copies it: a count of 0 or -3 is captured as 1.
  count = conversationAtLeastOne(count);
  conversationLoadAsync(*this,
      [keyword, scope, timestamp, count, sender, direction](XQConversation& core) {
        // The scope sits between keyword and timestamp, and that selects the core overload which
        // takes one. It is passed by number, so the two scope enums must match.
        return core.loadMoreMessages(keyword,
                                     static_cast<XQConversation::XQMessageSearchScope>(static_cast<int32_t>(scope)),
                                     timestamp, count, sender, conversationCoreDirection(direction));
      },
      std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadCustomMsgWithKeyword(
    const std::string& keyword, int64_t timestamp, int32_t count, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  return conversationLoadSync(*this, conversationCustomSource(keyword, timestamp, conversationAtLeastOne(count), sender, direction));
}

void QuaroChatConversation::loadCustomMsgWithKeyword(const std::string& keyword, int64_t timestamp, int32_t count,
                                                     const std::string& sender,
                                                     QuaroChatMessageSearchDirection direction,
                                                     MessageListCompletion completion) {
  conversationLoadAsync(*this,
                        conversationCustomSource(keyword, timestamp, conversationAtLeastOne(count), sender, direction),
                        std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesFrom(int64_t startTime, int64_t endTime,
                                                                           int32_t count) {
  // The two times go to the core in the order given, without the range test removeMessagesStart
  // makes.
  return conversationLoadSync(*this, conversationRangeSource(startTime, endTime, conversationAtLeastOne(count)));
}

void QuaroChatConversation::loadMessagesFrom(int64_t startTime, int64_t endTime, int32_t count,
                                             MessageListCompletion completion) {
  conversationLoadAsync(*this, conversationRangeSource(startTime, endTime, conversationAtLeastOne(count)),
                        std::move(completion));
}

void QuaroChatConversation::searchMessagesWithTypes(const std::vector<QuaroChatMessageBodyType>& types,
                                                    int64_t timestamp, int32_t count, const std::string& sender,
                                                    QuaroChatMessageSearchDirection direction,
                                                    MessageListCompletion completion) {
  count = conversationAtLeastOne(count);
  conversationLoadAsync(*this,
      [types, timestamp, count, sender, direction](XQConversation& core) {
        // A value that names no body kind is left out, and a set left empty matches nothing.
        tenvik::XQSet<CoreBodyType> coreTypes;
        for (const QuaroChatMessageBodyType type : types) {
          // A list with one known and one unknown kind still runs, with the known kind alone.
          if (const std::optional<CoreBodyType> coreType = conversationCoreBodyType(type)) coreTypes.insert(*coreType);
        }
        // Returns before the core is asked, so the store's error code stays cleared and the
        // completion gets an empty page as a success. The type is spelled out because the lambda's
        // return type is deduced from both return statements, and plain braces would not compile.
        if (coreTypes.empty()) return CoreMessages();
        return core.loadMoreMessages(coreTypes, timestamp, count, sender, conversationCoreDirection(direction));
      },
      std::move(completion));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesFromId(
    const std::string& startMessageId, int32_t limit, QuaroChatMessageSearchDirection direction) {
  auto core = conversationCore(mCoreObject);
  if (!core) return std::nullopt;
  // Only a negative limit becomes 1 here; 0 is passed on as 0, whereas loadMessagesStartFromId
  // turns it into 1. The query runs at once on the caller's thread, without a login test and
  // without looking at the store's error code.
  return conversationWrapped(conversationIdSource(startMessageId, limit < 0 ? 1 : limit, direction)(*core));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesWithType(
    QuaroChatMessageBodyType type, int64_t before, int32_t limit, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  auto core = conversationCore(mCoreObject);
  // Nothing stands for a missing core object, so an empty list means that the query itself found
  // no messages.
  if (!core) return std::nullopt;
  // The limit reaches the core unchanged, zero and negative values included, unlike the count of
  // loadMessagesWithType.
  return conversationWrapped(conversationTypeSource(type, before, limit, sender, direction)(*core));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesContain(
    const std::string& keyword, int64_t before, int32_t limit, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  auto core = conversationCore(mCoreObject);
  if (!core) return std::nullopt;
  // The source is built and called in one expression, so its copies of the keyword and the sender
  // live just long enough for the query.
  return conversationWrapped(conversationKeywordSource(keyword, before, limit, sender, direction)(*core));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesFrom(int64_t startTime, int64_t endTime,
                                                                               int32_t maxCount) {
  auto core = conversationCore(mCoreObject);
  if (!core) return std::nullopt;
  // Neither the range nor the count is adjusted: a reversed range or a count below one is left for
  // the core to interpret.
  return conversationWrapped(conversationRangeSource(startTime, endTime, maxCount)(*core));
}

}  // namespace quarochat
