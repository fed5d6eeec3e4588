#pragma once
// What the chat manager tells the host: messages received, their status and attachments,
// receipts, recalls, edits, pins, reaction changes and conversation list changes. The host
// derives from it, overrides what it wants (every method does nothing by default) and registers
// with the chat manager, which calls it on the queue it asked for.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/QuaroChatConversation.h"
#include "api/QuaroChatError.h"
#include "api/QuaroChatGroupMessageAck.h"
#include "api/QuaroChatMessage.h"
#include "api/QuaroChatMessagePinInfo.h"
#include "api/QuaroChatMessageReactionChange.h"
#include "api/QuaroChatRecallMessageInfo.h"

namespace quaro {

// What happened to a message's pin.
enum QuaroChatMessagePinOperation : long {
  QuaroChatMessagePinOperationPin = 0,
  QuaroChatMessagePinOperationUnpin = 1,
};

class QuaroChatManagerDelegate {
 public:
  using MessageList = std::vector<std::shared_ptr<QuaroChatMessage>>;

  virtual ~QuaroChatManagerDelegate() = default;

  // Messages received, in the order they arrived.
  virtual void messagesDidReceive(const MessageList& /*messages*/) {}
  // Command messages received.
  virtual void cmdMessagesDidReceive(const MessageList& /*messages*/) {}
  // The send of |message| ended; |error| is null on success.
  virtual void messageStatusDidChange(const std::shared_ptr<QuaroChatMessage>& /*message*/,
                                      const std::shared_ptr<QuaroChatError>& /*error*/) {}
  // An attachment download of |message| ended; |error| is null on success.
  virtual void messageAttachmentStatusDidChange(const std::shared_ptr<QuaroChatMessage>& /*message*/,
                                                const std::shared_ptr<QuaroChatError>& /*error*/) {}
  // |message| was edited by |operatorId| at |operationTime| (ms).
  virtual void onMessageContentChanged(const std::shared_ptr<QuaroChatMessage>& /*message*/,
                                       const std::string& /*operatorId*/, uint64_t /*operationTime*/) {}
  // Read receipts for sent messages.
  virtual void messagesDidRead(const MessageList& /*messages*/) {}
  // Group read receipts |groupAcks|; |message| is the message of the last one.
  virtual void groupMessageDidRead(const std::shared_ptr<QuaroChatMessage>& /*message*/,
                                   const std::vector<QuaroChatGroupMessageAck>& /*groupAcks*/) {}
  // Delivery receipts for sent messages.
  virtual void messagesDidDeliver(const MessageList& /*messages*/) {}
  // Messages recalled by their senders.
  virtual void messagesInfoDidRecall(const std::vector<std::shared_ptr<QuaroChatRecallMessageInfo>>& /*infos*/) {}
  // |from| has read the whole conversation with |to|.
  virtual void onConversationRead(const std::string& /*from*/, const std::string& /*to*/) {}
  // The conversation list changed; |conversations| are the conversations concerned.
  virtual void conversationListDidUpdate(const std::vector<std::shared_ptr<QuaroChatConversation>>& /*conversations*/) {
  }
  // The read counts of group messages changed.
  virtual void groupMessageAckHasChanged() {}
  // The message |messageId| of |conversationId| was pinned or unpinned as |pinInfo| says.
  virtual void onMessagePinChanged(const std::string& /*messageId*/, const std::string& /*conversationId*/,
                                   QuaroChatMessagePinOperation /*operation*/,
                                   const std::shared_ptr<QuaroChatMessagePinInfo>& /*pinInfo*/) {}
  // The reactions of messages changed, one change per message.
  virtual void messageReactionDidChange(
      const std::vector<std::shared_ptr<QuaroChatMessageReactionChange>>& /*changes*/) {}
};

}  // namespace quaro
