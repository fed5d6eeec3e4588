#pragma once
// What the chat manager tells the host: messages received, their status and attachments,
// receipts, recalls, edits, pins, reaction changes and conversation list changes. The host
// derives from it, overrides what it wants (every method does nothing by default) and registers
// with the chat manager (held weakly), which calls it through the executor it asked for.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatConversation.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatGroupMessageAck.h"
#include "quarochat/QuaroChatMessage.h"
#include "quarochat/QuaroChatMessagePinInfo.h"
#include "quarochat/QuaroChatMessageReactionChange.h"
#include "quarochat/QuaroChatRecallMessageInfo.h"

namespace quarochat {

// What happened to a message's pin.
enum class QuaroChatMessagePinOperation : int32_t {
  Pin = 0,
  Unpin = 1,
};

class QuaroChatManagerDelegate {
 public:
  using MessageList = std::vector<std::shared_ptr<QuaroChatMessage>>;

  virtual ~QuaroChatManagerDelegate() = default;

  // Messages received, in the order they arrived.
  virtual void messagesDidReceive(const MessageList& messages) { (void)messages; }
  // Command messages received.
  virtual void cmdMessagesDidReceive(const MessageList& messages) { (void)messages; }
  // The status of |message| changed; |error| is empty on success.
  virtual void messageStatusDidChange(const std::shared_ptr<QuaroChatMessage>& message,
                                      const std::optional<QuaroChatError>& error) {
    (void)message;
    (void)error;
  }
  // An attachment transfer of |message| ended; |error| is empty on success.
  virtual void messageAttachmentStatusDidChange(const std::shared_ptr<QuaroChatMessage>& message,
                                                const std::optional<QuaroChatError>& error) {
    (void)message;
    (void)error;
  }
  // |operatorId| edited |message| at |operationTime| (ms); |message| carries the new content.
  virtual void onMessageContentChanged(const std::shared_ptr<QuaroChatMessage>& message, const std::string& operatorId,
                                       uint64_t operationTime) {
    (void)message;
    (void)operatorId;
    (void)operationTime;
  }
  // The receivers read these sent messages.
  virtual void messagesDidRead(const MessageList& messages) { (void)messages; }
  // Group members read |message|; one receipt per member, in arrival order.
  virtual void groupMessageDidRead(const std::shared_ptr<QuaroChatMessage>& message,
                                   const std::vector<QuaroChatGroupMessageAck>& groupAcks) {
    (void)message;
    (void)groupAcks;
  }
  // These sent messages reached the receivers' devices.
  virtual void messagesDidDeliver(const MessageList& messages) { (void)messages; }
  // Messages were recalled by their senders.
  virtual void messagesInfoDidRecall(const std::vector<std::shared_ptr<QuaroChatRecallMessageInfo>>& infos) {
    (void)infos;
  }
  // |from| read the whole conversation with |to|.
  virtual void onConversationRead(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
  }
  // The conversation list changed; the conversations as they are now.
  virtual void conversationListDidUpdate(const std::vector<std::shared_ptr<QuaroChatConversation>>& conversations) {
    (void)conversations;
  }
  // The read counts of group messages changed.
  virtual void groupMessageAckHasChanged() {}
  // A message of |conversationId| was pinned or unpinned, by whom and when |pinInfo| says.
  virtual void onMessagePinChanged(const std::string& messageId, const std::string& conversationId,
                                   QuaroChatMessagePinOperation operation,
                                   const std::shared_ptr<QuaroChatMessagePinInfo>& pinInfo) {
    (void)messageId;
    (void)conversationId;
    (void)operation;
    (void)pinInfo;
  }
  // The reactions of messages changed.
  virtual void messageReactionDidChange(const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& changes) {
    (void)changes;
  }
  // The local store could not write |messages| (|error| says why, code DatabaseError): received
  // ones were handed over all the same and are written once the disk has room again (checked
  // every few seconds); until then what else waits at the server stays there, and a process that
  // ends first receives them again after its next login. A sent one went out; its final state is
  // written once there is room too.
  virtual void messagesDidFailToStore(const MessageList& messages, const QuaroChatError& error) {
    (void)messages;
    (void)error;
  }
};

}  // namespace quarochat
