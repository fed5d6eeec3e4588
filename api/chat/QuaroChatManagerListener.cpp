/*
 * Turns core chat events into calls on public delegates in three steps: drop unusable input,
 * convert the core values, then hand the multicast delegate a lambda that owns the converted
 * values. Because the lambda holds copies and not the core's references, it stays valid however
 * late a delegate's queue runs it. Conversion happens once per event, so delegates that hear the
 * same event share the same wrapper objects. Message-list events go through one common helper,
 * while pin and reaction events make an extra hop through the main queue. Private messages are the
 * exception, as they are filtered for notification commands and reach no delegate.
 */
#include "api/chat/QuaroChatManagerListener.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/platform/IQuaroChatLocalNotificationManager.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQError.h"
#include "quarochat/QuaroChatCmdMessageBody.h"
#include "src/message/XQGroupReadAck.h"
#include "src/message/XQMessage.h"
#include "src/store/XQConversation.h"

namespace xqsdk {

using quarochat::QuaroChatConversation;
using quarochat::QuaroChatCoreAccess;
using quarochat::QuaroChatMessage;
using quaro::QuaroChatStringUtil;

namespace {

// Keeps the order of the core list but skips null entries, so the result can be shorter than the
// input and its positions need not match.
quarochat::QuaroChatManagerDelegate::MessageList wrapMessages(const tenvik::XQChatManagerListener::MessageList& messages) {
  quarochat::QuaroChatManagerDelegate::MessageList wrapped;
  wrapped.reserve(messages.size());
  for (const auto& message : messages) {
    if (message) wrapped.push_back(QuaroChatCoreAccess::initWithCoreMessage(message));
  }
  return wrapped;
}

}  // namespace

QuaroChatManagerListener::QuaroChatManagerListener() : mMulticastDelegate(std::make_shared<Multicast>()) {}

QuaroChatManagerListener::~QuaroChatManagerListener() = default;

void QuaroChatManagerListener::addDelegate(const std::shared_ptr<quarochat::QuaroChatManagerDelegate>& delegate,
                                           std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  if (!delegate) return;
  // The default queue is settled before the lock is taken, so the lock covers only the
  // registration itself.
  if (!queue) queue = quaro::QuaroChatDispatchQueue::mainQueue();
  std::lock_guard<std::mutex> lock(mDelegateLock);
  mMulticastDelegate->addDelegate(delegate, std::move(queue));
}

void QuaroChatManagerListener::removeDelegate(const quarochat::QuaroChatManagerDelegate* delegate) {
  if (!delegate) return;
  std::lock_guard<std::mutex> lock(mDelegateLock);
  mMulticastDelegate->removeDelegate(delegate);
}

// The member pointer names the delegate method to call, which lets events with the same list shape
// share this code. Wrapping happens in the capture, before invoke runs, and so once per event and
// not once per delegate.
void QuaroChatManagerListener::sendMessages(const MessageList& messages,
                                            void (Delegate::*send)(const Delegate::MessageList&)) {
  if (messages.empty()) return;
  mMulticastDelegate->invoke(
      [wrapped = wrapMessages(messages), send](Delegate& delegate) { (delegate.*send)(wrapped); });
}

// An event sent this way makes two hops: first to the main queue, then through invoke to each
// delegate's own queue.
void QuaroChatManagerListener::sendOnMainQueue(std::function<void(Delegate&)> call) {
  quaro::QuaroChatDispatchQueue::mainQueue()->async(
      [multicast = std::weak_ptr<Multicast>(mMulticastDelegate), call = std::move(call)] {
        // The locked pointer keeps the multicast delegate alive until invoke returns, even if the
        // listener is destroyed meanwhile.
        if (auto live = multicast.lock()) live->invoke(call);
      });
}

void QuaroChatManagerListener::onReceiveMessages(const MessageList& messages) {
  sendMessages(messages, &Delegate::messagesDidReceive);
}

void QuaroChatManagerListener::onReceiveCmdMessages(const MessageList& messages) {
  sendMessages(messages, &Delegate::cmdMessagesDidReceive);
}

void QuaroChatManagerListener::onReceiveHasReadAcks(const MessageList& messages) {
  sendMessages(messages, &Delegate::messagesDidRead);
}

void QuaroChatManagerListener::onReceiveHasDeliveredAcks(const MessageList& messages) {
  sendMessages(messages, &Delegate::messagesDidDeliver);
}

void QuaroChatManagerListener::onMessagesStoreFailed(const MessageList& messages,
                                                     std::shared_ptr<tenvik::XQError> error) {
  const auto failure = quaro::errorFromCore(error);
  // A store failure is reported only with both messages and an error; if either is missing there
  // is nothing to tell. The check also makes the dereference in the capture below valid.
  if (messages.empty() || !failure) return;
  mMulticastDelegate->invoke([wrapped = wrapMessages(messages), failure = *failure](Delegate& delegate) {
    delegate.messagesDidFailToStore(wrapped, failure);
  });
}

// Unlike a store failure, a status change is sent with or without an error, so the delegate must
// be ready for an empty failure.
void QuaroChatManagerListener::onMessageStatusChanged(std::shared_ptr<tenvik::XQMessage> message,
                                                      std::shared_ptr<tenvik::XQError> error) {
  if (!message) return;
  mMulticastDelegate->invoke([wrapped = QuaroChatCoreAccess::initWithCoreMessage(message),
                              failure = quaro::errorFromCore(error)](Delegate& delegate) {
    delegate.messageStatusDidChange(wrapped, failure);
  });
}

void QuaroChatManagerListener::onMessageAttachmentsStatusChanged(std::shared_ptr<tenvik::XQMessage> message,
                                                                 std::shared_ptr<tenvik::XQError> error) {
  if (!message) return;
  mMulticastDelegate->invoke([wrapped = QuaroChatCoreAccess::initWithCoreMessage(message),
                              failure = quaro::errorFromCore(error)](Delegate& delegate) {
    delegate.messageAttachmentStatusDidChange(wrapped, failure);
  });
}

// The operator id and time are captured by value, since the reference parameter need not outlive
// this call.
void QuaroChatManagerListener::onMessageContentChanged(std::shared_ptr<tenvik::XQMessage> message,
                                                       const std::string& operatorId, uint64_t operationTime) {
  if (!message) return;
  mMulticastDelegate->invoke([wrapped = QuaroChatCoreAccess::initWithCoreMessage(message),
                              operatorId = QuaroChatStringUtil::stdToNSString(operatorId),
                              operationTime](Delegate& delegate) {
    delegate.onMessageContentChanged(wrapped, operatorId, operationTime);
  });
}

// Builds one flat list of public receipts and sends it in a single call together with a message
// wrapper.
void QuaroChatManagerListener::onReceiveReadAcksForGroupMessage(
    const std::vector<std::shared_ptr<tenvik::XQGroupReadAck>>& acks) {
  if (acks.empty()) return;
  std::shared_ptr<QuaroChatMessage> current;
  std::vector<quarochat::QuaroChatGroupMessageAck> groupAcks;
  for (const auto& ack : acks) {
    if (!ack) continue;
    // Receipts of one message arrive together: they share one wrapper.
    const std::string messageId = ack->mMessage ? QuaroChatStringUtil::stdToNSString(ack->mMessage->msgId()) : "";
    // Compares with the previous wrapper only, so reuse depends on receipts of one message being
    // adjacent: three receipts in a row for one id create one wrapper. A receipt without a message
    // has the id "" and gets a wrapper with no core message, whose id is also "", so the
    // comparison still works.
    if (!current || current->messageId() != messageId) current = QuaroChatCoreAccess::initWithCoreMessage(ack->mMessage);
    quarochat::QuaroChatGroupMessageAck groupAck;
    groupAck.messageId = current->messageId();
    groupAck.content = QuaroChatStringUtil::stdToNSString(ack->mContent);
    groupAck.from = QuaroChatStringUtil::stdToNSString(ack->mFrom);
    groupAck.timestamp = ack->mTimestamp;
    groupAck.readCount = ack->mCount;
    groupAcks.push_back(std::move(groupAck));
  }
  // Reached with an empty list when every receipt was null. Past this point at least one receipt
  // was converted, so current is not null.
  if (groupAcks.empty()) return;
  mMulticastDelegate->invoke([current, groupAcks = std::move(groupAcks)](Delegate& delegate) {
    delegate.groupMessageDidRead(current, groupAcks);
  });
}

void QuaroChatManagerListener::onReceiveRecallMessages(const std::vector<RecallRecord>& recalls) {
  if (recalls.empty()) return;
  std::vector<std::shared_ptr<quarochat::QuaroChatRecallMessageInfo>> infos;
  infos.reserve(recalls.size());
  // The names bind by position, so their order must follow the fields of RecallRecord.
  for (const auto& [recallBy, messageId, ext, message, conversationId] : recalls) {
    auto info = std::make_shared<quarochat::QuaroChatRecallMessageInfo>();
    info->setRecallBy(QuaroChatStringUtil::stdToNSString(recallBy));
    info->setRecallMessageId(QuaroChatStringUtil::stdToNSString(messageId));
    info->setExt(QuaroChatStringUtil::stdToNSString(ext));
    // The recalled message may be absent. The record is still reported then, and the delegate has
    // to rely on the message and conversation ids.
    if (message) info->setRecallMessage(QuaroChatCoreAccess::initWithCoreMessage(message));
    info->setConversationId(QuaroChatStringUtil::stdToNSString(conversationId));
    infos.push_back(std::move(info));
  }
  mMulticastDelegate->invoke(
      [infos = std::move(infos)](Delegate& delegate) { delegate.messagesInfoDidRecall(infos); });
}

void QuaroChatManagerListener::onReceiveReadAckForConversation(const std::string& from, const std::string& to) {
  // Both sides are needed to tell whose conversation was read, so an event lacking either is
  // dropped.
  if (from.empty() || to.empty()) return;
  mMulticastDelegate->invoke([from = QuaroChatStringUtil::stdToNSString(from),
                              to = QuaroChatStringUtil::stdToNSString(to)](Delegate& delegate) {
    delegate.onConversationRead(from, to);
  });
}

void QuaroChatManagerListener::onUpdateConversationList(
    const std::vector<std::shared_ptr<tenvik::XQConversation>>& conversations) {
  std::vector<std::shared_ptr<QuaroChatConversation>> wrapped;
  wrapped.reserve(conversations.size());
  // Fetched once for the whole list. The getter is tested first because calling an empty
  // std::function throws. The pointer is weak, so this event does not keep the chat manager alive.
  const std::weak_ptr<quarochat::IQuaroChatManager> manager =
      mConversationManager ? mConversationManager() : std::weak_ptr<quarochat::IQuaroChatManager>();
  for (const auto& conversation : conversations) {
    // An empty entry is no conversation a delegate could use.
    if (!conversation) continue;
    if (auto wrapper = QuaroChatCoreAccess::initWithCoreConversation(conversation, manager)) {
      wrapped.push_back(std::move(wrapper));
    }
  }
  // Sent even when the list is empty, unlike the message events, so delegates also hear of an
  // update that leaves no conversations.
  mMulticastDelegate->invoke(
      [wrapped = std::move(wrapped)](Delegate& delegate) { delegate.conversationListDidUpdate(wrapped); });
}

void QuaroChatManagerListener::onUpdateGroupAcks() {
  mMulticastDelegate->invoke([](Delegate& delegate) { delegate.groupMessageAckHasChanged(); });
}

// Picks out the command messages whose action is kLocalNotificationAction and passes them on as
// one batch; other messages are ignored here.
void QuaroChatManagerListener::onReceivePrivateMessages(const MessageList& messages) {
  if (messages.empty()) return;
  std::vector<std::shared_ptr<QuaroChatMessage>> notifications;
  for (const auto& message : messages) {
    if (!message) continue;
    auto wrapped = QuaroChatCoreAccess::initWithCoreMessage(message);
    // Held in a local so that the raw command pointer below stays valid while it is read. A
    // message without a body gives a null pointer, which dynamic_cast turns into null, and so it
    // is skipped.
    const auto body = wrapped->body();
    const auto* command = dynamic_cast<const quarochat::QuaroChatCmdMessageBody*>(body.get());
    if (command != nullptr && command->type() == quarochat::QuaroChatMessageBodyType::Cmd &&
        command->action() == kLocalNotificationAction) {
      notifications.push_back(std::move(wrapped));
    }
  }
  // The notification manager is asked for only when there is something to analyse, and the batch
  // is dropped if there is none.
  if (notifications.empty()) return;
  if (auto manager = quaro::IQuaroChatLocalNotificationManager::sharedManager()) {
    manager->analyzeCmdMessage(notifications);
  }
}

void QuaroChatManagerListener::onMessagePinChanged(const std::string& messageId, const std::string& conversationId,
                                                   bool pinned, const std::string& operatorId, int64_t time) {
  // Filled for an unpin as well as a pin, so time and operator describe whichever operation took
  // place. One object is shared by the delegates.
  auto pinInfo = std::make_shared<quarochat::QuaroChatMessagePinInfo>();
  pinInfo->setPinTime(time);
  pinInfo->setOperatorId(QuaroChatStringUtil::stdToNSString(operatorId));
  const quarochat::QuaroChatMessagePinOperation operation =
      pinned ? quarochat::QuaroChatMessagePinOperation::Pin : quarochat::QuaroChatMessagePinOperation::Unpin;
  sendOnMainQueue([messageId = QuaroChatStringUtil::stdToNSString(messageId),
                   conversationId = QuaroChatStringUtil::stdToNSString(conversationId), operation,
                   pinInfo](Delegate& delegate) {
    delegate.onMessagePinChanged(messageId, conversationId, operation, pinInfo);
  });
}

void QuaroChatManagerListener::messageReactionDidChange(
    std::vector<std::shared_ptr<tenvik::XQMessageReactionChange>> changes) {
  std::vector<std::shared_ptr<quarochat::QuaroChatMessageReactionChange>> wrapped;
  wrapped.reserve(changes.size());
  // Each change is about a conversation of the user this client has logged in.
  const std::string receiver = mCurrentUsername ? mCurrentUsername() : std::string();
  for (const auto& change : changes) {
    // A change that cannot be converted yields null and is left out, while the others are still
    // delivered in order.
    if (auto publicChange = QuaroChatCoreAccess::changeWithCoreImpl(change, receiver)) {
      wrapped.push_back(std::move(publicChange));
    }
  }
  sendOnMainQueue(
      [wrapped = std::move(wrapped)](Delegate& delegate) { delegate.messageReactionDidChange(wrapped); });
}

}  // namespace xqsdk
