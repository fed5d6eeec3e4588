#pragma once
// The chat manager's bridge: it implements the core messaging manager's and the core reaction
// manager's listener interfaces, wraps each event's core values in public objects and sends the
// event once to its multicast delegate, which calls every registered delegate on that delegate's
// queue. Pin and reaction events move to the main queue before they are sent. Command messages
// that ask for a local notification go to the local-notification manager instead. The chat
// manager makes one, registers it with both core managers and owns it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatManager.h"
#include "quarochat/QuaroChatManagerDelegate.h"
#include "src/chat/XQChatManagerListener.h"
#include "src/reaction/XQReactionManagerListener.h"

namespace xqsdk {

class QuaroChatManagerListener : public tenvik::XQChatManagerListener, public tenvik::XQReactionManagerListener {
 public:
  using Multicast = quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatManagerDelegate>;

  // The action of command messages that ask for a local notification.
  static constexpr char kLocalNotificationAction[] = "xq_custom_notification";

  // A listener with an empty multicast delegate.
  QuaroChatManagerListener();
  ~QuaroChatManagerListener() override;
  QuaroChatManagerListener(const QuaroChatManagerListener&) = delete;
  QuaroChatManagerListener& operator=(const QuaroChatManagerListener&) = delete;

  // Registers |delegate| to be called on |queue| (the main queue when null); nothing for null.
  void addDelegate(const std::shared_ptr<quarochat::QuaroChatManagerDelegate>& delegate,
                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  // Removes every registration of |delegate|; nothing for null.
  void removeDelegate(const quarochat::QuaroChatManagerDelegate* delegate);
  // The multicast delegate, which the chat manager answers as its delegates.
  Multicast& delegates() { return *mMulticastDelegate; }
  // Gives the chat manager whose conversations the list updates hand out (their server deletions
  // go through it); set once by the manager that owns this listener, before it hears anything.
  void setConversationManager(std::function<std::weak_ptr<quarochat::IQuaroChatManager>()> manager) {
    mConversationManager = std::move(manager);
  }
  // Gives the getter of the user whose client owns this listener, against whom reaction changes
  // tell their conversation; set once by the owning manager, before it hears anything.
  void setCurrentUsername(std::function<std::string()> currentUsername) {
    mCurrentUsername = std::move(currentUsername);
  }

  void onReceiveMessages(const MessageList& messages) override;
  void onReceiveCmdMessages(const MessageList& messages) override;
  void onMessageStatusChanged(std::shared_ptr<tenvik::XQMessage> message,
                              std::shared_ptr<tenvik::XQError> error) override;
  void onMessageAttachmentsStatusChanged(std::shared_ptr<tenvik::XQMessage> message,
                                         std::shared_ptr<tenvik::XQError> error) override;
  void onMessageContentChanged(std::shared_ptr<tenvik::XQMessage> message, const std::string& operatorId,
                               uint64_t operationTime) override;
  void onReceiveHasReadAcks(const MessageList& messages) override;
  void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<tenvik::XQGroupReadAck>>& acks) override;
  void onReceiveHasDeliveredAcks(const MessageList& messages) override;
  void onMessagesStoreFailed(const MessageList& messages, std::shared_ptr<tenvik::XQError> error) override;
  void onReceiveRecallMessages(const std::vector<RecallRecord>& recalls) override;
  void onReceiveReadAckForConversation(const std::string& from, const std::string& to) override;
  void onUpdateConversationList(const std::vector<std::shared_ptr<tenvik::XQConversation>>& conversations) override;
  void onUpdateGroupAcks() override;
  void onReceivePrivateMessages(const MessageList& messages) override;
  void onMessagePinChanged(const std::string& messageId, const std::string& conversationId, bool pinned,
                           const std::string& operatorId, int64_t time) override;
  void messageReactionDidChange(std::vector<std::shared_ptr<tenvik::XQMessageReactionChange>> changes) override;

 private:
  using Delegate = quarochat::QuaroChatManagerDelegate;

  // Sends |messages| wrapped (empty entries skipped) through |send|; nothing for an empty list.
  void sendMessages(const MessageList& messages,
                    void (Delegate::*send)(const Delegate::MessageList&));
  // Sends |call| from the main queue, as long as the multicast delegate still exists then.
  void sendOnMainQueue(std::function<void(Delegate&)> call);

  // Shared with the main-queue hops, which hold it weakly: an event still queued when the
  // listener goes away is dropped.
  std::shared_ptr<Multicast> mMulticastDelegate;
  std::function<std::weak_ptr<quarochat::IQuaroChatManager>()> mConversationManager;
  std::function<std::string()> mCurrentUsername;
  // Serialises adding and removing delegates.
  std::mutex mDelegateLock;
};

}  // namespace xqsdk
