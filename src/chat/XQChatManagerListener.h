#pragma once
// What the messaging manager reports to the application: messages received, their status and
// attachments, receipts, recalls, id changes, edits, pins and conversation list changes. The
// API layer's bridge listener implements it and registers with the manager, which never owns
// it; every call comes on the session's callback thread.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tenvik {

class XQConversation;
class XQError;
class XQGroupReadAck;
class XQMessage;

class XQChatManagerListener {
 public:
  using MessageList = std::vector<std::shared_ptr<XQMessage>>;
  // One recall: who recalled, the recalled message's id, the recall's extension text, the
  // recalled message (null when it was not stored) and the conversation id.
  using RecallRecord = std::tuple<std::string, std::string, std::string, std::shared_ptr<XQMessage>, std::string>;

  virtual ~XQChatManagerListener() = default;

  // Messages received (or, on request, sent) in one conversation batch.
  virtual void onReceiveMessages(const MessageList& messages) = 0;
  virtual void onReceiveCmdMessages(const MessageList& messages) = 0;
  // The outcome of a send of |message|: |error| code 0 for success.
  virtual void onMessageStatusChanged(std::shared_ptr<XQMessage> message, std::shared_ptr<XQError> error) = 0;
  // The outcome of an attachment download of |message|.
  virtual void onMessageAttachmentsStatusChanged(std::shared_ptr<XQMessage> message,
                                                 std::shared_ptr<XQError> error) = 0;
  // |message| was edited by |operatorId| at |operationTime| (ms).
  virtual void onMessageContentChanged(std::shared_ptr<XQMessage> message, const std::string& operatorId,
                                       uint64_t operationTime) = 0;
  virtual void onReceiveHasReadAcks(const MessageList& messages) = 0;
  virtual void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<XQGroupReadAck>>& acks) = 0;
  virtual void onReceiveHasDeliveredAcks(const MessageList& messages) = 0;
  virtual void onReceiveRecallMessages(const std::vector<RecallRecord>& recalls) = 0;
  // |from| has read the whole conversation with |to|.
  virtual void onReceiveReadAckForConversation(const std::string& from, const std::string& to) = 0;
  virtual void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) = 0;
  virtual void onUpdateGroupAcks() = 0;
  // The message |oldId| of |conversationId| is now |newId|.
  virtual void onMessageIdChanged(const std::string& /*conversationId*/, const std::string& /*oldId*/,
                                  const std::string& /*newId*/) {}
  virtual void onReceivePrivateMessages(const MessageList& messages) = 0;
  // |messageId| of |conversationId| was pinned (|pinned|) or unpinned by |operatorId| at |time|.
  virtual void onMessagePinChanged(const std::string& messageId, const std::string& conversationId, bool pinned,
                                   const std::string& operatorId, int64_t time) = 0;
  // The store could not write |messages|; |error| says why. They are kept and written once the
  // disk has room.
  virtual void onMessagesStoreFailed(const MessageList& messages, std::shared_ptr<XQError> error) {
    (void)messages;
    (void)error;
  }
};

}  // namespace tenvik
