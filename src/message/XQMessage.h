#pragma once
// One chat message in memory: identity, kind, delivery state, receipts, time stamps, bodies,
// extension attributes, reactions, chat-thread data, pin state and the completion callback of a
// send in progress. Shared (never copied) by messaging, the local store and the API layer;
// every accessor takes the message's own recursive lock and hands out copies.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQBaseObject.h"
#include "src/message/XQCallback.h"
#include "src/message/XQMessageBody.h"
#include "src/message/XQMessagePrivate.h"
#include "src/message/XQMessageReaction.h"
#include "src/message/XQThreadEvent.h"

namespace tenvik {

class XQMessage : public XQBaseObject {
 public:
  enum XQChatType { SINGLE = 0, GROUP = 1, CHATROOM = 2 };
  enum XQMessageDirection { SEND = 0, RECEIVE = 1 };
  enum XQMessageStatus { NEW = 0, DELIVERING = 1, SUCCEEDED = 2, FAILED = 3 };

  // Who pinned the message and when; present only while the message is pinned.
  struct XQPinnedInfo {
    std::string operatorId;
    int64_t pinTime = 0;
  };

  using BodyList = std::vector<std::shared_ptr<XQMessageBody>>;
  using AttributeMap = std::map<std::string, std::shared_ptr<XQAttributeValue>>;
  using ReactionList = std::vector<std::shared_ptr<XQMessageReaction>>;

  // Makes a message of chat type |type| with a newly generated id, time stamped now.
  explicit XQMessage(XQChatType type);
  // Makes a message of chat type |type| with the id |msgId| taken unchanged, time stamped now.
  XQMessage(const std::string& msgId, XQChatType type);
  ~XQMessage() override;
  XQMessage(const XQMessage&) = delete;
  XQMessage& operator=(const XQMessage&) = delete;

  // An outgoing message from |from| to |to| of chat type |type| carrying |body| (none when
  // null): read, no receipts, status new, direction send, conversation |to|.
  static std::shared_ptr<XQMessage> createSendMessage(const std::string& from, const std::string& to,
                                                      const std::shared_ptr<XQMessageBody>& body,
                                                      XQChatType type);
  // An incoming message from |from| to |to| of chat type |type| carrying |body| (none when null),
  // with the id |msgId| or a generated one when it is empty: unread, no receipts, status
  // succeeded, direction receive, conversation |from|.
  static std::shared_ptr<XQMessage> createReceiveMessage(const std::string& from,
                                                         const std::string& to,
                                                         const std::shared_ptr<XQMessageBody>& body,
                                                         XQChatType type, const std::string& msgId);

  // Identity. Each reader returns a copy taken under the lock; each writer replaces the field.
  std::string msgId() const { return get(mMsgId); }
  void setMsgId(const std::string& msgId) { set(mMsgId, msgId); }
  std::string from() const { return get(mFrom); }
  void setFrom(const std::string& from) { set(mFrom, from); }
  std::string to() const { return get(mTo); }
  void setTo(const std::string& to) { set(mTo, to); }
  std::string conversationId() const { return get(mConversationId); }
  void setConversationId(const std::string& id) { set(mConversationId, id); }
  std::string recallBy() const { return get(mRecallBy); }
  void setRecallBy(std::string userId) { set(mRecallBy, std::move(userId)); }
  std::string ackContent() const { return get(mAckContent); }
  void setAckContent(std::string content) { set(mAckContent, std::move(content)); }

  // Kind and delivery state.
  XQMessageStatus status() const { return get(mStatus); }
  void setStatus(XQMessageStatus status) { set(mStatus, status); }
  XQChatType chatType() const { return get(mChatType); }
  void setChatType(XQChatType type) { set(mChatType, type); }
  XQMessageDirection msgDirection() const { return get(mDirection); }
  void setMsgDirection(XQMessageDirection direction) { set(mDirection, direction); }
  int priority() const { return get(mPriority); }
  void setPriority(int priority) { set(mPriority, priority); }
  bool broadcast() const { return get(mBroadcast); }
  void setBroadcast(bool broadcast) { set(mBroadcast, broadcast); }
  bool messageOnlineState() const { return get(mOnlineState); }
  void setMessageOnlineState(bool online) { set(mOnlineState, online); }
  // Deliver only to receivers that are online (the protocol's online-only route).
  bool isDeliverOnlineOnly() const { return get(mDeliverOnlineOnly); }
  void setDeliverOnlineOnly(bool onlineOnly) { set(mDeliverOnlineOnly, onlineOnly); }
  // The users inside a group or chat room the message is directed to; empty: everyone.
  std::vector<std::string> receiverList() const { return get(mReceiverList); }
  void setReceiverList(std::vector<std::string> users) { set(mReceiverList, std::move(users)); }
  // Percent (0 to 100) of the last attachment upload or download step.
  float progress() const { return get(mProgress); }
  void setProgress(float percent) { set(mProgress, percent); }
  // Whether the server replaced the message's content.
  bool isContentReplaced() const { return get(mContentReplaced); }
  void setContentReplaced(bool replaced) { set(mContentReplaced, replaced); }

  // Receipts and flags.
  bool isRead() const { return get(mIsRead); }
  void setIsRead(bool read) { set(mIsRead, read); }
  bool isListened() const { return get(mIsListened); }
  void setIsListened(bool listened) { set(mIsListened, listened); }
  bool isReadAcked() const { return get(mIsReadAcked); }
  void setIsReadAcked(bool acked) { set(mIsReadAcked, acked); }
  bool isDeliverAcked() const { return get(mIsDeliverAcked); }
  void setIsDeliverAcked(bool acked) { set(mIsDeliverAcked, acked); }
  bool isNeedGroupAck() const { return get(mIsNeedGroupAck); }
  void setIsNeedGroupAck(bool need) { set(mIsNeedGroupAck, need); }
  int16_t groupAckCount() const { return get(mGroupAckCount); }
  void setGroupAckCount(int16_t count) { set(mGroupAckCount, count); }
  bool isFromCombineMsg() const { return get(mIsFromCombineMsg); }
  void setFromCombineMsg(bool fromCombine) { set(mIsFromCombineMsg, fromCombine); }

  // Time stamps in milliseconds since 1970.
  int64_t timestamp() const { return get(mTimestamp); }
  void setTimestamp(int64_t ms) { set(mTimestamp, ms); }
  int64_t localTime() const { return get(mLocalTime); }
  void setLocalTime(int64_t ms) { set(mLocalTime, ms); }

  // Chat thread: whether the message belongs to one, the group that owns it, the message it
  // was started from, and the overview of the thread started from this message.
  bool isThread() const { return get(mIsThread); }
  void setIsThread(bool isThread) { set(mIsThread, isThread); }
  std::string mucParentId() const { return get(mMucParentId); }
  void setMucParentId(const std::string& groupId) { set(mMucParentId, groupId); }
  std::string msgParentId() const { return get(mMsgParentId); }
  void setMsgParentId(const std::string& messageId) { set(mMsgParentId, messageId); }
  std::shared_ptr<XQThreadEvent> threadOverview() const { return get(mThreadOverview); }
  void setThreadOverview(std::shared_ptr<XQThreadEvent> overview) {
    set(mThreadOverview, std::move(overview));
  }

  // The completion of a send or transfer in progress, or null.
  std::shared_ptr<XQCallback> callback() const { return get(mCallback); }
  void setCallback(std::shared_ptr<XQCallback> callback) { set(mCallback, std::move(callback)); }

  // Bodies: a copy of the list; |body| appended unless null; emptied; replaced by |bodies|.
  BodyList bodies() const { return get(mBodies); }
  void addBody(const std::shared_ptr<XQMessageBody>& body);
  void clearBodies();
  void resetBodies(BodyList bodies);

  // Sets the attribute |key| to |value|: a new value object when the key is new, otherwise the
  // existing object changes in place, so maps taken earlier with ext() see the change.
  template <typename T>
  void setAttribute(const std::string& key, const T& value);
  // Puts the attribute |key|, converted to T, into |value| and returns true; returns false and
  // leaves |value| alone when there is no such attribute.
  template <typename T>
  bool getAttribute(const std::string& key, T& value) const;
  // Removes the attribute |key| when present.
  void removeAttribute(const std::string& key);
  // Removes every attribute.
  void clearAttributes();
  // A new map holding the same value objects as the message.
  AttributeMap ext() const { return get(mExt); }
  // Replaces the attributes with those of |other| (sharing its value objects).
  void copyExts(const std::shared_ptr<XQMessage>& other);
  // The attributes as one compact JSON object in ascending key order; "" when there are none.
  std::string extJson() const;

  // Reactions: a copy of the list; the reaction with the text |reaction| or null.
  ReactionList reactionList() const { return get(mReactionList); }
  std::shared_ptr<XQMessageReaction> getReaction(const std::string& reaction) const;
  // Replaces the reactions with a copy of |list| and rebuilds their index (of two reactions with
  // one text the later is indexed; a null entry stays listed but unindexed).
  void setReactionList(const ReactionList& list);
  // Adds the current user |userId| to the reaction |reaction|, appending a new reaction when the
  // message has none with that text.
  void addSelfReaction(const std::string& reaction, const std::string& userId);
  // Takes the current user |userId| off the reaction |reaction|; a reaction whose count drops to
  // 0 leaves both the list and the index.
  void removeSelfReaction(const std::string& reaction, const std::string& userId);

  // Pins the message by |operatorId| at |pinTime| (ms) when |pinned|, else unpins it.
  void setPinnedInfo(bool pinned, const std::string& operatorId, int64_t pinTime);
  // Puts the pin state into |pinned|, |operatorId| and |pinTime| ("" and 0 when unpinned).
  void pinnedInfo(bool& pinned, std::string& operatorId, int64_t& pinTime) const;

  // The private part that writes the sender and receiver into the message's JSON object.
  XQMessagePrivate& messagePrivate() const { return *mPrivate; }

 private:
  template <typename Field>
  Field get(const Field& field) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return field;
  }
  template <typename Field, typename Value>
  void set(Field& field, Value&& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    field = std::forward<Value>(value);
  }

  mutable std::recursive_mutex mMutex;
  std::string mMsgId;
  std::string mFrom;
  std::string mTo;
  std::string mConversationId;
  std::string mRecallBy;
  int32_t mPriority = 1;
  bool mBroadcast = false;
  bool mDeliverOnlineOnly = false;
  XQMessageStatus mStatus = NEW;
  XQChatType mChatType;
  XQMessageDirection mDirection = SEND;
  bool mOnlineState = true;
  bool mIsRead = false;
  bool mIsListened = false;
  bool mIsReadAcked = false;
  bool mIsDeliverAcked = false;
  bool mIsNeedGroupAck = false;
  int16_t mGroupAckCount = 0;
  std::string mAckContent;
  int64_t mTimestamp;
  int64_t mLocalTime;
  BodyList mBodies;
  AttributeMap mExt;
  std::vector<std::string> mReceiverList;
  std::shared_ptr<XQCallback> mCallback;
  bool mIsThread = false;
  std::string mMucParentId;
  std::string mMsgParentId;
  std::shared_ptr<XQThreadEvent> mThreadOverview;
  bool mIsFromCombineMsg = false;
  std::unique_ptr<XQMessagePrivate> mPrivate;
  float mProgress = 0;
  ReactionList mReactionList;
  std::map<std::string, std::shared_ptr<XQMessageReaction>> mReactionIndex;
  bool mContentReplaced = false;
  std::shared_ptr<XQPinnedInfo> mPinnedInfo;
};

template <typename T>
void XQMessage::setAttribute(const std::string& key, const T& value) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mExt.find(key);
  if (it == mExt.end()) {
    mExt.emplace(key, std::make_shared<XQAttributeValue>(value));
  } else {
    it->second->setValue(value);
  }
}

template <typename T>
bool XQMessage::getAttribute(const std::string& key, T& value) const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mExt.find(key);
  if (it == mExt.end()) {
    return false;
  }
  value = it->second->value<T>();
  return true;
}

}  // namespace tenvik
