/*
 * Implements the public message as a thin wrapper over a type-erased core message, which holds the
 * state behind almost every getter and setter. The exception is the public body object, which is
 * kept in mBody under mBodyLock and copied through to the core when it is set. A wrapper may have
 * no core message: getters then answer fixed defaults and setters of core state do nothing.
 * Messages start either from the factories for outgoing messages or from a core message that is
 * being wrapped. Attributes are translated between public values and typed core attributes by a
 * pair of helpers that must stay in step.
 */
#include "quarochat/QuaroChatMessage.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatCurrentUser.h"
#include "api/thread/QuaroChatThreadCore.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQJsonString.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "quarochat/QuaroChatCombineMessageBody.h"
#include "quarochat/QuaroChatCustomMessageBody.h"
#include "quarochat/QuaroChatFileMessageBody.h"
#include "quarochat/QuaroChatImageMessageBody.h"
#include "quarochat/QuaroChatLocationMessageBody.h"
#include "quarochat/QuaroChatTextMessageBody.h"
#include "quarochat/QuaroChatVideoMessageBody.h"
#include "quarochat/QuaroChatVoiceMessageBody.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;
using quaro::QuaroChatCurrentUser;

namespace {

using tenvik::XQAttributeValue;

// The core message this class stores, back from its type-erased form.
tenvik::XQMessage* messageCoreOf(const std::shared_ptr<void>& core) { return static_cast<tenvik::XQMessage*>(core.get()); }
using tenvik::XQMessageBody;

// The public body over the core body |core|, chosen by its kind. A body whose object is not of
// the class its kind names (a plain file body claiming to be an image, say) gets none, so it is
// never read as a class it is not.
std::shared_ptr<QuaroChatMessageBody> wrapBody(const std::shared_ptr<XQMessageBody>& core) {
  // The pointer is dereferenced at once, so callers must pass a non-null body. There is no default
  // label: a kind not listed, like a failed cast, ends at the null return below.
  switch (core->type()) {
    case XQMessageBody::TEXT:
      // The cast checks the real class of the object and also gives the pointer the static type
      // that the conversion call needs. The other cases follow the same pattern.
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQTextMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::IMAGE:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQImageMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::VIDEO:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQVideoMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::LOCATION:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQLocationMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::VOICE:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQVoiceMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::FILE:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQFileMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::COMMAND:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQCmdMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::CUSTOM:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQCustomMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
    case XQMessageBody::COMBINE:
      if (auto typed = std::dynamic_pointer_cast<tenvik::XQCombineMessageBody>(core)) {
        return QuaroChatCoreAccess::initWithCoreBodyPtr(typed);
      }
      break;
  }
  return nullptr;
}

// Stores one public value under a key in the core message. The casts matter, because the C++ type
// passed to setAttribute decides how the attribute is typed and therefore which case of
// readAttribute sees it later. A kind added to QuaroChatValue needs a case here, otherwise its
// values are silently not stored.
void storeAttribute(tenvik::XQMessage& message, const std::string& key, const QuaroChatValue& value) {
  using Kind = QuaroChatValue::Kind;
  switch (value.kind()) {
    case Kind::String:
      message.setAttribute(key, QuaroChatStringUtil::toStdString(value.stringValue()));
      return;
    case Kind::List:
    case Kind::Dictionary: {
      const std::optional<std::string> json = value.toJson();
      // A list or dictionary that cannot be written as JSON is skipped. As setExt has cleared the
      // old attributes by then, the key ends up absent and does not keep an earlier value.
      if (json && !json->empty()) message.setAttribute(key, tenvik::XQJsonString(*json));
      return;
    }
    case Kind::Null:
      // Null is stored as JSON text so that the key itself survives; skipping it would make a null
      // value look like a missing key.
      message.setAttribute(key, tenvik::XQJsonString("null"));
      return;
    case Kind::Int64:
      message.setAttribute(key, static_cast<long long>(value.int64Value()));
      return;
    case Kind::UInt64:
      message.setAttribute(key, static_cast<long long>(value.uint64Value()));
      return;
    case Kind::Bool:
      message.setAttribute(key, value.int64Value() != 0);
      return;
    case Kind::Int8:
      // An Int8 of 0 or 1 is treated as a truth value: 1 is stored as true and 0 as false, while 5
      // or -1 is stored as an int. Such a 0 or 1 therefore reads back as a boolean, not as a
      // number.
      if (value.int64Value() == 0 || value.int64Value() == 1) {
        message.setAttribute(key, value.int64Value() == 1);
      } else {
        message.setAttribute(key, static_cast<int>(value.int64Value()));
      }
      return;
    case Kind::Int16:
    case Kind::Int32:
      // Both kinds fit in an int without loss, so they share one core type; the original width is
      // not remembered when the value is read back.
      message.setAttribute(key, static_cast<int>(value.int64Value()));
      return;
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
      message.setAttribute(key, static_cast<unsigned int>(value.uint64Value()));
      return;
    case Kind::Float:
      // The value is read as a double and narrowed again so that it is stored as a float and not
      // as a double.
      message.setAttribute(key, static_cast<float>(value.doubleValue()));
      return;
    case Kind::Double:
      message.setAttribute(key, value.doubleValue());
      return;
  }
}

// |attribute| is a copy: the core message's object may change in place while it is read.
std::optional<QuaroChatValue> readAttribute(const XQAttributeValue attribute) {
  // The type code must be matched by the type asked of value<>(), so the two have to be changed
  // together. An empty result tells ext() to leave the key out.
  switch (attribute.typeCode()) {
    case XQAttributeValue::STRING:
      return QuaroChatValue(QuaroChatStringUtil::stdToNSString(attribute.value<std::string>()));
    case XQAttributeValue::INT64:
      return QuaroChatValue(attribute.value<long long>());
    case XQAttributeValue::INT:
      return QuaroChatValue(attribute.value<int>());
    case XQAttributeValue::UINT:
      return QuaroChatValue(attribute.value<unsigned int>());
    case XQAttributeValue::FLOAT:
      return QuaroChatValue(attribute.value<float>());
    case XQAttributeValue::DOUBLE:
      return QuaroChatValue(attribute.value<double>());
    case XQAttributeValue::BOOL:
      return QuaroChatValue(attribute.value<bool>());
    case XQAttributeValue::JSON_STRING:
      // Takes the raw JSON text and parses it, which is how lists, dictionaries and null written
      // by storeAttribute become structured values again.
      return QuaroChatValue::fromJson(attribute.text());
    default:
      return std::nullopt;
  }
}

}  // namespace

// The pointer must have been made from a shared_ptr to XQMessage, or be null: messageCoreOf casts
// it back without any check. Being shared, it keeps the core message alive as long as the wrapper.
QuaroChatMessage::QuaroChatMessage(std::shared_ptr<void> coreMessage)
    : mCoreObject(std::move(coreMessage)) {}

// Creates an outgoing message whose core chat type is SINGLE; for another kind of chat the caller
// has to call setChatType afterwards.
std::shared_ptr<QuaroChatMessage> QuaroChatMessage::initWithConversationID(
    const std::string& conversationId, const std::string& from, const std::string& to,
    std::shared_ptr<QuaroChatMessageBody> body, const QuaroChatDictionary& ext) {
  // A message may be created without a body, in which case the core is given a null body.
  std::shared_ptr<XQMessageBody> coreBody = body ? QuaroChatCoreAccess::getCoreBody(*body) : nullptr;
  std::shared_ptr<QuaroChatMessage> message(new QuaroChatMessage(tenvik::XQMessage::createSendMessage(
      QuaroChatStringUtil::toStdString(from), QuaroChatStringUtil::toStdString(to), coreBody,
      tenvik::XQMessage::SINGLE)));
  // Assigned directly and not through setBody, because the core already received this body when it
  // was created. No lock is needed as nobody else holds the new message yet.
  message->mBody = std::move(body);
  if (message->mCoreObject) {
    if (!ext.empty()) message->setExt(ext);
    // An empty id is not written, so whatever conversation id the core message was created with
    // stays in place.
    if (!conversationId.empty()) messageCoreOf(message->mCoreObject)->setConversationId(conversationId);
  }
  return message;
}

std::shared_ptr<QuaroChatMessage> QuaroChatMessage::initWithConversationID(
    const std::string& conversationId, std::shared_ptr<QuaroChatMessageBody> body,
    const QuaroChatDictionary& ext) {
  // The conversation id doubles as the recipient. With "u1" logged in and the conversation "u2",
  // the message goes from "u1" to "u2" in conversation "u2".
  return initWithConversationID(conversationId, QuaroChatCurrentUser::currentUsername(), conversationId,
                                std::move(body), ext);
}

// Wraps an existing core message without copying it, so changes made through the wrapper show in
// the core object. A null core message still gives a wrapper, one that answers defaults; callers
// never get null back.
std::shared_ptr<QuaroChatMessage> QuaroChatCoreAccess::initWithCoreMessage(
    const std::shared_ptr<tenvik::XQMessage>& coreMessage) {
  std::shared_ptr<QuaroChatMessage> message(new QuaroChatMessage(coreMessage));
  if (coreMessage) {
    // A local list keeps the bodies at hand while the first is examined. Only that first one
    // becomes the public body; it stays null if the list is empty or the body's kind and class
    // disagree.
    const tenvik::XQMessage::BodyList bodies = coreMessage->bodies();
    if (!bodies.empty() && bodies.front()) message->mBody = wrapBody(bodies.front());
  }
  return message;
}

// Returns a shared pointer taken under the lock, so the caller's body stays valid even if setBody
// replaces it right afterwards.
std::shared_ptr<QuaroChatMessageBody> QuaroChatMessage::body() const {
  std::lock_guard<std::mutex> lock(mBodyLock);
  return mBody;
}

// Keeps the public body and the core's body list in step, with the lock held across both updates
// so that two setters cannot interleave.
void QuaroChatMessage::setBody(std::shared_ptr<QuaroChatMessageBody> body) {
  std::lock_guard<std::mutex> lock(mBodyLock);
  // Setting the same object again leaves the core's body list untouched.
  if (body == mBody) return;
  mBody.swap(body);  // the old body goes when |body| does, after the lock
  // Without a core message the body is still remembered and returned by body().
  if (!mCoreObject) return;
  // Clearing first means the core holds just the new body afterwards. A null body leaves it with
  // none.
  messageCoreOf(mCoreObject)->clearBodies();
  if (mBody) messageCoreOf(mCoreObject)->addBody(QuaroChatCoreAccess::getCoreBody(*mBody));
}

// Text accessors convert in both directions: stdToNSString on the way out and toStdString on the
// way in. An empty result may therefore mean an empty id or no core message at all.
std::string QuaroChatMessage::messageId() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(messageCoreOf(mCoreObject)->msgId()) : std::string();
}

void QuaroChatMessage::setMessageId(const std::string& messageId) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setMsgId(QuaroChatStringUtil::toStdString(messageId));
}

std::string QuaroChatMessage::conversationId() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(messageCoreOf(mCoreObject)->conversationId()) : std::string();
}

void QuaroChatMessage::setConversationId(const std::string& conversationId) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setConversationId(QuaroChatStringUtil::toStdString(conversationId));
}

std::string QuaroChatMessage::from() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(messageCoreOf(mCoreObject)->from()) : std::string();
}

void QuaroChatMessage::setFrom(const std::string& from) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setFrom(QuaroChatStringUtil::toStdString(from));
}

std::string QuaroChatMessage::to() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(messageCoreOf(mCoreObject)->to()) : std::string();
}

void QuaroChatMessage::setTo(const std::string& to) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setTo(QuaroChatStringUtil::toStdString(to));
}

QuaroChatMessageDirection QuaroChatMessage::direction() const {
  // The cast carries the number over unchanged, so the public and core direction enums must keep
  // the same values. The same holds for chat type and status below, in both directions.
  return mCoreObject ? static_cast<QuaroChatMessageDirection>(messageCoreOf(mCoreObject)->msgDirection())
                     : QuaroChatMessageDirection::Send;
}

void QuaroChatMessage::setDirection(QuaroChatMessageDirection direction) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setMsgDirection(static_cast<tenvik::XQMessage::XQMessageDirection>(direction));
}

QuaroChatType QuaroChatMessage::chatType() const {
  return mCoreObject ? static_cast<QuaroChatType>(messageCoreOf(mCoreObject)->chatType()) : QuaroChatType::Chat;
}

void QuaroChatMessage::setChatType(QuaroChatType chatType) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setChatType(static_cast<tenvik::XQMessage::XQChatType>(chatType));
}

QuaroChatMessageStatus QuaroChatMessage::status() const {
  return mCoreObject ? static_cast<QuaroChatMessageStatus>(messageCoreOf(mCoreObject)->status()) : QuaroChatMessageStatus::Pending;
}

void QuaroChatMessage::setStatus(QuaroChatMessageStatus status) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setStatus(static_cast<tenvik::XQMessage::XQMessageStatus>(status));
}

// Zero also stands for a wrapper without a core message, so it is not proof of a stored time.
int64_t QuaroChatMessage::timestamp() const { return mCoreObject ? messageCoreOf(mCoreObject)->timestamp() : 0; }

void QuaroChatMessage::setTimestamp(int64_t timestamp) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setTimestamp(timestamp);
}

int64_t QuaroChatMessage::localTime() const { return mCoreObject ? messageCoreOf(mCoreObject)->localTime() : 0; }

void QuaroChatMessage::setLocalTime(int64_t localTime) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setLocalTime(localTime);
}

bool QuaroChatMessage::onlineState() const { return mCoreObject ? messageCoreOf(mCoreObject)->messageOnlineState() : false; }

bool QuaroChatMessage::isReadAcked() const { return mCoreObject && messageCoreOf(mCoreObject)->isReadAcked(); }

void QuaroChatMessage::setIsReadAcked(bool acked) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setIsReadAcked(acked);
}

bool QuaroChatMessage::isDeliverAcked() const { return mCoreObject && messageCoreOf(mCoreObject)->isDeliverAcked(); }

void QuaroChatMessage::setIsDeliverAcked(bool acked) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setIsDeliverAcked(acked);
}

bool QuaroChatMessage::isRead() const { return mCoreObject && messageCoreOf(mCoreObject)->isRead(); }

void QuaroChatMessage::setIsRead(bool read) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setIsRead(read);
}

bool QuaroChatMessage::isListened() const { return mCoreObject && messageCoreOf(mCoreObject)->isListened(); }

void QuaroChatMessage::setIsListened(bool listened) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setIsListened(listened);
}

bool QuaroChatMessage::isNeedGroupAck() const { return mCoreObject && messageCoreOf(mCoreObject)->isNeedGroupAck(); }

void QuaroChatMessage::setIsNeedGroupAck(bool need) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setIsNeedGroupAck(need);
}

int32_t QuaroChatMessage::groupAckCount() const { return mCoreObject ? messageCoreOf(mCoreObject)->groupAckCount() : 0; }

bool QuaroChatMessage::isChatThreadMessage() const { return mCoreObject && messageCoreOf(mCoreObject)->isThread(); }

void QuaroChatMessage::setIsChatThreadMessage(bool isThread) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setIsThread(isThread);
}

QuaroChatRoomMessagePriority QuaroChatMessage::priority() const {
  // The core keeps a plain number: 0 is high, 2 is low and anything else, such as 1 or 7, reads as
  // normal. The fallback of 1 makes a message without a core read as normal too.
  const int value = mCoreObject ? messageCoreOf(mCoreObject)->priority() : 1;
  if (value == 0) return QuaroChatRoomMessagePriority::High;
  if (value == 2) return QuaroChatRoomMessagePriority::Low;
  return QuaroChatRoomMessagePriority::Normal;
}

void QuaroChatMessage::setPriority(QuaroChatRoomMessagePriority priority) {
  // Writes the enum's own number, so High must stay 0 and Low must stay 2 for a priority to read
  // back as it was set.
  if (mCoreObject) messageCoreOf(mCoreObject)->setPriority(static_cast<int>(priority));
}

bool QuaroChatMessage::broadcast() const { return mCoreObject && messageCoreOf(mCoreObject)->broadcast(); }

bool QuaroChatMessage::deliverOnlineOnly() const { return mCoreObject && messageCoreOf(mCoreObject)->isDeliverOnlineOnly(); }

void QuaroChatMessage::setDeliverOnlineOnly(bool onlineOnly) {
  if (mCoreObject) messageCoreOf(mCoreObject)->setDeliverOnlineOnly(onlineOnly);
}

// No value means there is no core message, while an empty list means the core message names no
// receivers.
std::optional<std::vector<std::string>> QuaroChatMessage::receiverList() const {
  if (!mCoreObject) return std::nullopt;
  std::vector<std::string> receivers;
  for (const std::string& receiver : messageCoreOf(mCoreObject)->receiverList()) {
    if (!receiver.empty()) receivers.push_back(QuaroChatStringUtil::stdToNSString(receiver));
  }
  return receivers;
}

void QuaroChatMessage::setReceiverList(const std::vector<std::string>& receivers) {
  if (!mCoreObject) return;
  std::vector<std::string> kept;
  for (const std::string& receiver : receivers) {
    // Empty names are dropped before the core sees them: "u1", "", "u2" is stored as two
    // receivers. If nothing is left, the core is given an empty list, which replaces the former
    // one.
    if (!receiver.empty()) kept.push_back(QuaroChatStringUtil::toStdString(receiver));
  }
  messageCoreOf(mCoreObject)->setReceiverList(std::move(kept));
}

bool QuaroChatMessage::isContentReplaced() const { return mCoreObject && messageCoreOf(mCoreObject)->isContentReplaced(); }

// Answers no value both without a core message and when it has no attributes. A dictionary that is
// present can still be empty, if none of the attributes could be read.
std::optional<QuaroChatDictionary> QuaroChatMessage::ext() const {
  if (!mCoreObject) return std::nullopt;
  const auto attributes = messageCoreOf(mCoreObject)->ext();
  if (attributes.empty()) return std::nullopt;
  QuaroChatDictionary result;
  // A key that is not UTF-8 is left out (read as "", every such key would share one entry).
  for (const auto& [key, attribute] : attributes) {
    if (!attribute || !QuaroChatStringUtil::isValidUtf8(key)) continue;
    // One attribute that cannot be converted costs only its own key; the rest are still returned.
    if (std::optional<QuaroChatValue> value = readAttribute(*attribute)) {
      result.insert_or_assign(key, std::move(*value));
    }
  }
  return result;
}

// Replaces the whole set of attributes and does not merge: keys missing from the new dictionary
// are gone afterwards, and an empty dictionary removes them all.
void QuaroChatMessage::setExt(const QuaroChatDictionary& ext) {
  if (!mCoreObject) return;
  // The loop works from this copy, so changes made to the caller's dictionary while the attributes
  // are being stored do not disturb it.
  const QuaroChatDictionary snapshot = ext;
  messageCoreOf(mCoreObject)->clearAttributes();
  for (const auto& [key, value] : snapshot) {
    storeAttribute(*messageCoreOf(mCoreObject), QuaroChatStringUtil::toStdString(key), value);
  }
}

std::shared_ptr<QuaroChatMessageReaction> QuaroChatMessage::getReaction(const std::string& reaction) const {
  if (!mCoreObject) return nullptr;
  return QuaroChatCoreAccess::reactionWithCoreImpl(
      messageCoreOf(mCoreObject)->getReaction(QuaroChatStringUtil::toStdString(reaction)));
}

std::optional<std::vector<std::shared_ptr<QuaroChatMessageReaction>>> QuaroChatMessage::reactionList() const {
  if (!mCoreObject) return std::nullopt;
  std::vector<std::shared_ptr<QuaroChatMessageReaction>> result;
  for (const auto& reaction : messageCoreOf(mCoreObject)->reactionList()) {
    auto wrapped = QuaroChatCoreAccess::reactionWithCoreImpl(reaction);
    // A reaction that cannot be wrapped is replaced by a blank one and not skipped, so the result
    // has as many entries as the core list, in the same order, and none is null.
    result.push_back(wrapped ? std::move(wrapped) : std::make_shared<QuaroChatMessageReaction>());
  }
  return result;
}

std::shared_ptr<QuaroChatMessagePinInfo> QuaroChatMessage::pinnedInfo() const {
  if (!mCoreObject) return nullptr;
  // The core fills these three through reference parameters; the starting values describe a
  // message that is not pinned.
  bool pinned = false;
  std::string operatorId;
  int64_t pinTime = 0;
  messageCoreOf(mCoreObject)->pinnedInfo(pinned, operatorId, pinTime);
  // Null is the only sign of an unpinned message, so the operator and time are never handed out
  // for one.
  if (!pinned) return nullptr;
  auto info = std::make_shared<QuaroChatMessagePinInfo>();
  info->setPinTime(pinTime);
  info->setOperatorId(QuaroChatStringUtil::stdToNSString(operatorId));
  return info;
}

std::shared_ptr<QuaroChatThread> QuaroChatCoreAccess::chatThread(const QuaroChatMessage& message) {
  if (!message.mCoreObject) return nullptr;
  return quaro::threadWithCoreImpl(messageCoreOf(message.mCoreObject)->threadOverview());
}

std::shared_ptr<QuaroChatThread> QuaroChatMessage::chatThread() const { return QuaroChatCoreAccess::chatThread(*this); }

std::shared_ptr<tenvik::XQMessage> QuaroChatCoreAccess::getCoreMessage(const QuaroChatMessage& message) {
  // The cast shares ownership with the wrapper, so the core message outlives the wrapper if the
  // caller keeps the result. It is null for a wrapper without a core.
  return std::static_pointer_cast<tenvik::XQMessage>(message.mCoreObject);
}

// Reads and writes that go through mCoreObject use the new message from here on. Null is accepted
// and puts those accessors back to their defaults.
void QuaroChatCoreAccess::setCoreObject(QuaroChatMessage& message, const std::shared_ptr<tenvik::XQMessage>& coreMessage) {
  message.mCoreObject = coreMessage;
}

std::shared_ptr<tenvik::XQMessageBody> QuaroChatCoreAccess::getCoreBody(const QuaroChatMessageBody& body) {
  // Relies on the same agreement as the message: the body's handle must have been made from a core
  // body pointer, since the cast is not checked.
  return std::static_pointer_cast<tenvik::XQMessageBody>(body.coreBodyHandle());
}


std::shared_ptr<tenvik::XQMessage> QuaroChatCoreAccess::coreObject(const QuaroChatMessage& message) {
  return getCoreMessage(message);
}

}  // namespace quarochat
