/*
 * Builds outgoing and incoming messages and makes the changes to bodies, attributes, reactions and
 * pin state that take more than one plain field access. Both factories fill the new message
 * through its locking setters and return it only when complete. Reactions are held twice, in a
 * list that keeps their order and in an index by text pointing at the same objects, so the methods
 * that add or remove one update both under a single lock.
 */
#include "src/message/XQMessage.h"

#include <algorithm>

#include "foundation/XQTimeUtil.h"

namespace tenvik {

XQMessage::XQMessage(XQChatType type) : XQMessage(XQMessagePrivate::generateMessageId(), type) {}

// Reads the clock once: mTimestamp is declared before mLocalTime, so it is already set when
// mLocalTime copies it, and both start equal. Swapping the two declarations would make mLocalTime
// copy an unset value.
XQMessage::XQMessage(const std::string& msgId, XQChatType type)
    : mMsgId(msgId),
      mChatType(type),
      mTimestamp(XQTimeUtil::intTimestamp()),
      mLocalTime(mTimestamp),
      mPrivate(std::make_unique<XQMessagePrivate>(this)) {}

XQMessage::~XQMessage() = default;

std::shared_ptr<XQMessage> XQMessage::createSendMessage(const std::string& from,
                                                        const std::string& to,
                                                        const std::shared_ptr<XQMessageBody>& body,
                                                        XQChatType type) {
  auto message = std::make_shared<XQMessage>(type);
  message->setFrom(from);
  message->setTo(to);
  message->setIsRead(true);
  message->setIsReadAcked(false);
  message->setIsNeedGroupAck(false);
  message->setIsDeliverAcked(false);
  message->addBody(body);
  message->setConversationId(to);
  // The status is not set here; it keeps the field's initial value NEW.
  message->setMsgDirection(SEND);
  return message;
}

std::shared_ptr<XQMessage> XQMessage::createReceiveMessage(
    const std::string& from, const std::string& to, const std::shared_ptr<XQMessageBody>& body,
    XQChatType type, const std::string& msgId) {
  auto message = std::make_shared<XQMessage>(
      msgId.empty() ? XQMessagePrivate::generateMessageId() : msgId, type);
  message->setFrom(from);
  message->setTo(to);
  message->setIsRead(false);
  message->setIsReadAcked(false);
  message->setIsNeedGroupAck(false);
  message->setIsDeliverAcked(false);
  message->addBody(body);
  message->setStatus(SUCCEEDED);
  message->setConversationId(from);
  message->setMsgDirection(RECEIVE);
  return message;
}

void XQMessage::addBody(const std::shared_ptr<XQMessageBody>& body) {
  if (!body) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mBodies.push_back(body);
}

void XQMessage::clearBodies() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mBodies.clear();
}

void XQMessage::resetBodies(BodyList bodies) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // The swap leaves the old bodies in the by-value parameter, so they are released after the lock
  // is gone.
  mBodies.swap(bodies);
}

void XQMessage::removeAttribute(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mExt.erase(key);
}

void XQMessage::clearAttributes() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mExt.clear();
}

void XQMessage::copyExts(const std::shared_ptr<XQMessage>& other) {
  if (!other) {
    return;
  }
  // The other message's map is taken before this message's lock, so two messages copying from
  // each other at once never wait for each other's lock.
  AttributeMap copied = other->ext();
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // The old attributes move into the local map, which is declared before the lock and so destroyed
  // after it is released.
  mExt.swap(copied);
}

std::string XQMessage::extJson() const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (mExt.empty()) {
    return {};
  }
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartObject();
  for (const auto& [key, value] : mExt) {
    writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    // A key must be followed by a value, so a null pointer or a value that fails to write becomes
    // JSON null. For example, a null value under "a" gives {"a":null}.
    if (!value || !value->write(&writer)) {
      writer.Null();
    }
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<XQMessageReaction> XQMessage::getReaction(const std::string& reaction) const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mReactionIndex.find(reaction);
  return it == mReactionIndex.end() ? nullptr : it->second;
}

void XQMessage::setReactionList(const ReactionList& list) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mReactionList = list;
  // Emptied first, or texts missing from the new list would still be found by getReaction.
  mReactionIndex.clear();
  for (const auto& reaction : mReactionList) {
    if (reaction) {
      mReactionIndex[reaction->reaction()] = reaction;
    }
  }
}

void XQMessage::addSelfReaction(const std::string& reaction, const std::string& userId) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // operator[] inserts a null pointer for an unknown text. The reference lets the new object be
  // stored in that slot without a second lookup, and the list then shares it.
  std::shared_ptr<XQMessageReaction>& indexed = mReactionIndex[reaction];
  if (!indexed) {
    indexed = std::make_shared<XQMessageReaction>(reaction, 0, std::vector<std::string>{}, false);
    mReactionList.push_back(indexed);
  }
  indexed->addSelf(userId);
}

void XQMessage::removeSelfReaction(const std::string& reaction, const std::string& userId) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mReactionIndex.find(reaction);
  if (it == mReactionIndex.end()) {
    return;
  }
  it->second->removeSelf(userId);
  // Other users still hold the reaction, so it stays in both places.
  if (it->second->count() != 0) {
    return;
  }
  mReactionIndex.erase(it);
  auto listed = std::find_if(mReactionList.begin(), mReactionList.end(), [&](const auto& entry) {
    // The null check matters because setReactionList keeps null entries in the list.
    return entry && entry->reaction() == reaction;
  });
  if (listed != mReactionList.end()) {
    mReactionList.erase(listed);
  }
}

void XQMessage::setPinnedInfo(bool pinned, const std::string& operatorId, int64_t pinTime) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // Unpinning ignores the operator and time passed in.
  if (!pinned) {
    mPinnedInfo.reset();
    return;
  }
  if (!mPinnedInfo) {
    mPinnedInfo = std::make_shared<XQPinnedInfo>();
  }
  mPinnedInfo->pinTime = pinTime;
  mPinnedInfo->operatorId = operatorId;
}

void XQMessage::pinnedInfo(bool& pinned, std::string& operatorId, int64_t& pinTime) const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // All three outputs are filled under one lock, so they describe the same pin even if
  // setPinnedInfo runs at the same time.
  pinned = mPinnedInfo != nullptr;
  operatorId = pinned ? mPinnedInfo->operatorId : std::string();
  pinTime = pinned ? mPinnedInfo->pinTime : 0;
}

}  // namespace tenvik
