#include "api/QuaroChatConversation.h"

#include "api/Platform/QuaroChatDispatchQueue.h"
#include "api/Platform/QuaroChatGlobalQueue.h"
#include "api/QuaroChatCoreAccess.h"
#include "api/QuaroChatLog.h"
#include "api/QuaroChatLoginState.h"
#include "api/QuaroChatStringUtil.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageBody.h"
#include "src/store/XQConversation.h"
#include "src/utils/XQSet.h"

namespace quaro {
namespace {

using tenvik::XQConversation;
using tenvik::XQMessage;
using CoreBodyType = tenvik::XQMessageBody::XQMessageBodyType;

constexpr char kInvalidMessage[] = "Invalid message";
constexpr char kNotLogin[] = "Not login";
constexpr char kDatabaseFailed[] = "Database operation failed";
constexpr char kParamInvalid[] = "Param Invalid";
constexpr char kConversationInvalid[] = "Conversation Invalid";
constexpr char kDatabaseError[] = "Database operation error";
constexpr long kCodeDatabase = 3;
constexpr long kCodeConversationInvalid = 107;
constexpr long kCodeParamInvalid = 110;
constexpr long kCodeNotLogin = 201;
constexpr long kCodeInvalidMessage = 500;

std::shared_ptr<QuaroChatError> error(const char* text, long code) {
  return QuaroChatError::errorWithDescription(text, code);
}

XQConversation::XQMessageSearchDirection coreDirection(QuaroChatMessageSearchDirection direction) {
  return static_cast<XQConversation::XQMessageSearchDirection>(static_cast<int32_t>(direction));
}

XQConversation::XQMessageSearchScope coreScope(QuaroChatMessageSearchScope scope) {
  return static_cast<XQConversation::XQMessageSearchScope>(static_cast<int32_t>(scope));
}

// The core body type of the public body type |type| (core type plus one), or nothing for a value
// that names no body kind: such a type matches no message.
std::optional<CoreBodyType> coreBodyType(long type) {
  const int32_t core = static_cast<int32_t>(type) - 1;
  if (core < tenvik::XQMessageBody::TEXT || core > tenvik::XQMessageBody::COMBINE) return std::nullopt;
  return static_cast<CoreBodyType>(core);
}

// A count below 1 asks for one message.
int atLeastOne(int count) { return count < 1 ? 1 : count; }

// One wrapper per core message, in order; empty entries are skipped.
QuaroChatConversation::MessageList wrap(const std::vector<std::shared_ptr<XQMessage>>& messages) {
  QuaroChatConversation::MessageList result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    if (!message) continue;
    if (auto wrapper = quarochat::QuaroChatCoreAccess::initWithCoreMessage(message)) result.push_back(std::move(wrapper));
  }
  return result;
}

void setError(std::shared_ptr<QuaroChatError>* out, std::shared_ptr<QuaroChatError> value) {
  if (out) *out = std::move(value);
}

}  // namespace

std::shared_ptr<QuaroChatConversation> QuaroChatConversation::initWithCoreConversation(
    std::shared_ptr<tenvik::XQConversation> coreConversation) {
  return std::shared_ptr<QuaroChatConversation>(new QuaroChatConversation(std::move(coreConversation)));
}

// ---- Properties ----------------------------------------------------------------------------------------

std::string QuaroChatConversation::conversationId() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(mCoreObject->conversationId()) : std::string();
}

QuaroChatConversationType QuaroChatConversation::type() const {
  return mCoreObject ? static_cast<QuaroChatConversationType>(mCoreObject->conversationType())
                     : QuaroChatConversationTypeChat;
}

int32_t QuaroChatConversation::unreadMessagesCount() const {
  return mCoreObject ? mCoreObject->unreadMessagesCount() : 0;
}

int32_t QuaroChatConversation::messagesCount() const { return mCoreObject ? mCoreObject->messagesCount() : 0; }

std::optional<QuaroChatDictionary> QuaroChatConversation::ext() const {
  if (!mCoreObject) return std::nullopt;
  const std::string text = QuaroChatStringUtil::stdToNSString(mCoreObject->extField());
  if (text.empty()) return std::nullopt;
  std::optional<QuaroChatValue> value = QuaroChatValue::fromJson(text);
  // The extension is a dictionary; JSON of any other shape does not pass for one.
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->dictionaryValue();
}

void QuaroChatConversation::setExt(const QuaroChatDictionary& ext) {
  if (!mCoreObject || mCoreObject->isThread()) return;
  std::string text;
  if (!ext.empty()) {
    std::optional<std::string> json = QuaroChatValue(ext).toJson();
    if (!json) {
      // Keep what is stored rather than clear it for a dictionary JSON cannot carry.
      QuaroChatLog::log("setExt error: the extension cannot be written as JSON");
      return;
    }
    text = QuaroChatStringUtil::stdToNSString(*json);
  }
  mCoreObject->setExtField(text);
}

bool QuaroChatConversation::isChatThread() const { return mCoreObject && mCoreObject->isThread(); }

bool QuaroChatConversation::isPinned() const { return mCoreObject && mCoreObject->isPinned(); }

int64_t QuaroChatConversation::pinnedTime() const { return mCoreObject ? mCoreObject->pinnedTime() : 0; }

std::shared_ptr<QuaroChatMessage> QuaroChatConversation::latestMessage() const {
  if (!mCoreObject) return nullptr;
  std::shared_ptr<XQMessage> latest = mCoreObject->latestMessage();
  return latest ? quarochat::QuaroChatCoreAccess::initWithCoreMessage(latest) : nullptr;
}

std::vector<int64_t> QuaroChatConversation::marks() const {
  std::vector<int64_t> result;
  if (!mCoreObject) return result;
  // Every one of the 64 bits is a mark, the sign bit (mark 63) included.
  uint64_t bits = static_cast<uint64_t>(mCoreObject->markValue());
  for (int64_t index = 0; bits != 0; ++index, bits >>= 1) {
    if (bits & 1u) result.push_back(index);
  }
  return result;
}

long QuaroChatConversation::disturbType() const {
  if (!mCoreObject) return 0;
  const unsigned int remind = mCoreObject->remindType();
  return remind == 1 || remind == 2 ? static_cast<long>(remind) : 0;
}

// ---- Edits -------------------------------------------------------------------------------------------------

std::shared_ptr<QuaroChatError> QuaroChatConversation::handleMessage(
    const std::shared_ptr<QuaroChatMessage>& message,
    const std::function<bool(const std::shared_ptr<tenvik::XQMessage>&)>& operation) {
  if (!message || !quarochat::QuaroChatCoreAccess::getCoreMessage(*message)) return error(kInvalidMessage, kCodeInvalidMessage);
  if (!QuaroChatLoginState::isLoggedIn()) return error(kNotLogin, kCodeNotLogin);
  if (!mCoreObject || !operation(quarochat::QuaroChatCoreAccess::getCoreMessage(*message))) return error(kDatabaseFailed, kCodeDatabase);
  return nullptr;
}

std::shared_ptr<QuaroChatError> QuaroChatConversation::handleMessageWithId(const std::string& messageId,
                                                                           const std::function<bool()>& operation) {
  if (messageId.empty()) return error(kInvalidMessage, kCodeInvalidMessage);
  if (!QuaroChatLoginState::isLoggedIn()) return error(kNotLogin, kCodeNotLogin);
  if (!mCoreObject || !operation()) return error(kDatabaseFailed, kCodeDatabase);
  return nullptr;
}

std::shared_ptr<QuaroChatError> QuaroChatConversation::handleConversation(const std::function<bool()>& operation) {
  if (!QuaroChatLoginState::isLoggedIn()) return error(kNotLogin, kCodeNotLogin);
  if (!mCoreObject || !operation()) return error(kDatabaseFailed, kCodeDatabase);
  return nullptr;
}

void QuaroChatConversation::insertMessage(const std::shared_ptr<QuaroChatMessage>& message,
                                          std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleMessage(message, [this](const auto& core) { return mCoreObject->insertMessage(core); }));
}

bool QuaroChatConversation::insertMessage(const std::shared_ptr<QuaroChatMessage>& message) {
  std::shared_ptr<QuaroChatError> error;
  insertMessage(message, &error);
  return !error;
}

void QuaroChatConversation::appendMessage(const std::shared_ptr<QuaroChatMessage>& message,
                                          std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleMessage(message, [this](const auto& core) { return mCoreObject->appendMessage(core); }));
}

bool QuaroChatConversation::appendMessage(const std::shared_ptr<QuaroChatMessage>& message) {
  std::shared_ptr<QuaroChatError> error;
  appendMessage(message, &error);
  return !error;
}

void QuaroChatConversation::updateMessageChange(const std::shared_ptr<QuaroChatMessage>& message,
                                                std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleMessage(message, [this](const auto& core) { return mCoreObject->updateMessage(core); }));
}

bool QuaroChatConversation::updateMessage(const std::shared_ptr<QuaroChatMessage>& message) {
  std::shared_ptr<QuaroChatError> error;
  updateMessageChange(message, &error);
  return !error;
}

void QuaroChatConversation::deleteMessageWithId(const std::string& messageId,
                                                std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleMessageWithId(messageId, [&] { return mCoreObject->removeMessage(messageId); }));
}

bool QuaroChatConversation::deleteMessageWithId(const std::string& messageId) {
  std::shared_ptr<QuaroChatError> error;
  deleteMessageWithId(messageId, &error);
  return !error;
}

void QuaroChatConversation::markMessageAsReadWithId(const std::string& messageId,
                                                    std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleMessageWithId(messageId, [&] { return mCoreObject->markMessageAsRead(messageId, true); }));
}

bool QuaroChatConversation::markMessageAsReadWithId(const std::string& messageId) {
  std::shared_ptr<QuaroChatError> error;
  markMessageAsReadWithId(messageId, &error);
  return !error;
}

std::shared_ptr<QuaroChatMessage> QuaroChatConversation::loadMessageWithId(const std::string& messageId,
                                                                           std::shared_ptr<QuaroChatError>* error) {
  std::shared_ptr<QuaroChatMessage> found;
  setError(error, handleMessageWithId(messageId, [&] {
             std::shared_ptr<XQMessage> core = mCoreObject->loadMessage(messageId);
             if (core) found = quarochat::QuaroChatCoreAccess::initWithCoreMessage(core);
             return found != nullptr;
           }));
  return found;
}

std::shared_ptr<QuaroChatMessage> QuaroChatConversation::loadMessageWithId(const std::string& messageId) {
  return loadMessageWithId(messageId, nullptr);
}

void QuaroChatConversation::deleteAllMessages(std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleConversation([this] { return mCoreObject->clearAllMessages(); }));
}

bool QuaroChatConversation::deleteAllMessages() {
  std::shared_ptr<QuaroChatError> error;
  deleteAllMessages(&error);
  return !error;
}

void QuaroChatConversation::markAllMessagesAsRead(std::shared_ptr<QuaroChatError>* error) {
  setError(error, handleConversation([this] { return mCoreObject->markAllMessagesAsRead(true); }));
}

bool QuaroChatConversation::markAllMessagesAsRead() {
  std::shared_ptr<QuaroChatError> error;
  markAllMessagesAsRead(&error);
  return !error;
}

std::shared_ptr<QuaroChatError> QuaroChatConversation::removeMessagesStart(int64_t startTime, int64_t endTime) {
  if (endTime < startTime || endTime < 0) return error(kParamInvalid, kCodeParamInvalid);
  if (!mCoreObject) return error(kConversationInvalid, kCodeConversationInvalid);
  if (!mCoreObject->removeMessages(startTime, endTime)) return error(kDatabaseError, kCodeDatabase);
  return nullptr;
}

// ---- Reads ---------------------------------------------------------------------------------------------------

std::shared_ptr<QuaroChatMessage> QuaroChatConversation::lastReceivedMessage() const {
  if (!mCoreObject) return nullptr;
  std::shared_ptr<XQMessage> latest = mCoreObject->latestMessageFromOthers();
  return latest ? quarochat::QuaroChatCoreAccess::initWithCoreMessage(latest) : nullptr;
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::pinnedMessages() const {
  if (!mCoreObject) return std::nullopt;
  return wrap(mCoreObject->pinnedMessages());
}

long QuaroChatConversation::getMessageCountStart(int64_t startTime, int64_t endTime) const {
  if (!mCoreObject) return 0;
  if (endTime < startTime) {
    QuaroChatLog::log("getMessageCountStart error:startTime > endTime,return 0");
    return 0;
  }
  return mCoreObject->messagesCount(startTime, endTime);
}

// ---- Page loads ----------------------------------------------------------------------------------------------

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesSync(const MessageSource& source) const {
  MessageList result;
  const std::shared_ptr<XQConversation> core = mCoreObject;
  if (!QuaroChatLoginState::isLoggedIn() || !core) return result;
  std::shared_ptr<QuaroChatError> sourceError;
  CoreMessageList messages = source(*core, sourceError);
  if (!sourceError) result = wrap(messages);
  return result;
}

void QuaroChatConversation::loadMessages(MessageSource source, MessageListCompletion completion) const {
  QuaroChatGlobalQueue::async([core = mCoreObject, source = std::move(source), completion = std::move(completion)] {
    std::optional<MessageList> messages;
    std::shared_ptr<QuaroChatError> failure;
    if (!QuaroChatLoginState::isLoggedIn()) {
      failure = error(kNotLogin, kCodeNotLogin);
    } else if (!core) {
      failure = error(kDatabaseFailed, kCodeDatabase);
    } else {
      CoreMessageList found = source(*core, failure);
      messages = failure ? MessageList() : wrap(found);
    }
    QuaroChatDispatchQueue::mainQueue()->async(
        [completion, messages = std::move(messages), failure] { completion(messages, failure); });
  });
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMore(const MessageSource& source) const {
  const std::shared_ptr<XQConversation> core = mCoreObject;
  if (!core) return std::nullopt;
  std::shared_ptr<QuaroChatError> sourceError;
  CoreMessageList messages = source(*core, sourceError);
  return wrap(messages);
}

namespace {

using Source = std::function<std::vector<std::shared_ptr<XQMessage>>(XQConversation&, std::shared_ptr<QuaroChatError>&)>;

Source idSource(const std::string& startMessageId, int count, QuaroChatMessageSearchDirection direction) {
  return [startMessageId, count, direction](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
    return core.loadMoreMessages(startMessageId, count, coreDirection(direction));
  };
}

Source typeSource(long type, int64_t timestamp, int count, const std::string& sender,
                  QuaroChatMessageSearchDirection direction) {
  return [type, timestamp, count, sender, direction](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
    const std::optional<CoreBodyType> coreType = coreBodyType(type);
    if (!coreType) return std::vector<std::shared_ptr<XQMessage>>();
    return core.loadMoreMessages(*coreType, timestamp, count, sender, coreDirection(direction));
  };
}

Source keywordSource(const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
                     QuaroChatMessageSearchDirection direction) {
  return [keyword, timestamp, count, sender, direction](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
    return core.loadMoreMessages(keyword, timestamp, count, sender, coreDirection(direction));
  };
}

Source customSource(const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
                    QuaroChatMessageSearchDirection direction) {
  return [keyword, timestamp, count, sender, direction](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
    return core.loadMoreCustomMessages(keyword, timestamp, count, sender, coreDirection(direction));
  };
}

Source rangeSource(int64_t startTime, int64_t endTime, int count) {
  return [startTime, endTime, count](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
    return core.loadMoreMessages(startTime, endTime, count);
  };
}

}  // namespace

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesStartFromId(
    const std::string& startMessageId, int count, QuaroChatMessageSearchDirection direction) {
  return loadMessagesSync(idSource(startMessageId, atLeastOne(count), direction));
}

void QuaroChatConversation::loadMessagesStartFromId(const std::string& startMessageId, int count,
                                                    QuaroChatMessageSearchDirection direction,
                                                    MessageListCompletion completion) {
  if (!completion) return;
  loadMessages(idSource(startMessageId, atLeastOne(count), direction), std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesWithType(
    long type, int64_t timestamp, int count, const std::string& sender, QuaroChatMessageSearchDirection direction) {
  return loadMessagesSync(typeSource(type, timestamp, atLeastOne(count), sender, direction));
}

void QuaroChatConversation::loadMessagesWithType(long type, int64_t timestamp, int count, const std::string& sender,
                                                 QuaroChatMessageSearchDirection direction,
                                                 MessageListCompletion completion) {
  if (!completion) return;
  loadMessages(typeSource(type, timestamp, atLeastOne(count), sender, direction), std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesWithKeyword(
    const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  return loadMessagesSync(keywordSource(keyword, timestamp, atLeastOne(count), sender, direction));
}

void QuaroChatConversation::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count,
                                                    const std::string& sender,
                                                    QuaroChatMessageSearchDirection direction,
                                                    MessageListCompletion completion) {
  if (!completion) return;
  loadMessages(keywordSource(keyword, timestamp, atLeastOne(count), sender, direction), std::move(completion));
}

void QuaroChatConversation::loadMessagesWithKeyword(const std::string& keyword, int64_t timestamp, int count,
                                                    const std::string& sender,
                                                    QuaroChatMessageSearchDirection direction,
                                                    QuaroChatMessageSearchScope scope,
                                                    MessageListCompletion completion) {
  if (!completion) return;
  count = atLeastOne(count);
  loadMessages(
      [keyword, scope, timestamp, count, sender, direction](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
        return core.loadMoreMessages(keyword, coreScope(scope), timestamp, count, sender, coreDirection(direction));
      },
      std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadCustomMsgWithKeyword(
    const std::string& keyword, int64_t timestamp, int count, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  return loadMessagesSync(customSource(keyword, timestamp, atLeastOne(count), sender, direction));
}

void QuaroChatConversation::loadCustomMsgWithKeyword(const std::string& keyword, int64_t timestamp, int count,
                                                     const std::string& sender,
                                                     QuaroChatMessageSearchDirection direction,
                                                     MessageListCompletion completion) {
  if (!completion) return;
  loadMessages(customSource(keyword, timestamp, atLeastOne(count), sender, direction), std::move(completion));
}

QuaroChatConversation::MessageList QuaroChatConversation::loadMessagesFrom(int64_t startTime, int64_t endTime,
                                                                           int count) {
  return loadMessagesSync(rangeSource(startTime, endTime, atLeastOne(count)));
}

void QuaroChatConversation::loadMessagesFrom(int64_t startTime, int64_t endTime, int count,
                                             MessageListCompletion completion) {
  if (!completion) return;
  loadMessages(rangeSource(startTime, endTime, atLeastOne(count)), std::move(completion));
}

void QuaroChatConversation::searchMessagesWithTypes(const std::vector<long>& types, int64_t timestamp, int count,
                                                    const std::string& sender,
                                                    QuaroChatMessageSearchDirection direction,
                                                    MessageListCompletion completion) {
  if (!completion) return;
  count = atLeastOne(count);
  loadMessages(
      [types, timestamp, count, sender, direction](XQConversation& core, std::shared_ptr<QuaroChatError>&) {
        // Built on the background queue; a value that names no body kind is left out, and a set
        // left empty matches nothing.
        tenvik::XQSet<CoreBodyType> coreTypes;
        for (const long type : types) {
          if (const std::optional<CoreBodyType> coreType = coreBodyType(type)) coreTypes.insert(*coreType);
        }
        if (coreTypes.empty()) return std::vector<std::shared_ptr<XQMessage>>();
        return core.loadMoreMessages(coreTypes, timestamp, count, sender, coreDirection(direction));
      },
      std::move(completion));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesFromId(
    const std::string& startMessageId, int limit, QuaroChatMessageSearchDirection direction) {
  return loadMore(idSource(startMessageId, limit < 0 ? 1 : limit, direction));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesWithType(
    long type, int64_t before, int limit, const std::string& sender, QuaroChatMessageSearchDirection direction) {
  return loadMore(typeSource(type, before, limit, sender, direction));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesContain(
    const std::string& keyword, int64_t before, int limit, const std::string& sender,
    QuaroChatMessageSearchDirection direction) {
  return loadMore(keywordSource(keyword, before, limit, sender, direction));
}

std::optional<QuaroChatConversation::MessageList> QuaroChatConversation::loadMoreMessagesFrom(int64_t startTime,
                                                                                              int64_t endTime,
                                                                                              int maxCount) {
  return loadMore(rangeSource(startTime, endTime, maxCount));
}

}  // namespace quaro
