#pragma once
// The chat manager's first frame behind IQuaroChatManager: it sends text messages through the
// core chat manager and listens to it for their outcome and for received messages, which it turns
// into public text messages for the registered delegates. Each completion is called exactly once:
// with the server's outcome, or with an error at close(). The client makes one at start-up,
// owns it and closes it at shutdown.
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include "api/Platform/QuaroChatDispatchQueue.h"
#include "api/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatManager.h"
#include "quarochat/QuaroChatError.h"
#include "src/chat/XQChatManagerListener.h"

namespace tenvik {
class XQChatClient;
}

namespace quaro {

class QuaroChatTextChatManager : public quarochat::IQuaroChatManager, public tenvik::XQChatManagerListener {
 public:
  using Completion = std::function<void(quarochat::QuaroChatResult<quarochat::QuaroChatTextMessage>)>;
  // Runs the given call with the core client while it exists (holding it alive); false when the
  // library has shut down.
  using WithCore = std::function<bool(const std::function<void(tenvik::XQChatClient&)>&)>;

  // A manager over the core client that |withCore| reaches, registered as its chat listener.
  explicit QuaroChatTextChatManager(WithCore withCore);
  ~QuaroChatTextChatManager() override;
  QuaroChatTextChatManager(const QuaroChatTextChatManager&) = delete;
  QuaroChatTextChatManager& operator=(const QuaroChatTextChatManager&) = delete;

  // Leaves the core and completes every send still waiting with |error|; later sends fail at once.
  void close(const quarochat::QuaroChatError& error);

  // ---- quarochat::IQuaroChatManager ----
  void addDelegate(const std::weak_ptr<quarochat::QuaroChatTextMessageDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatTextMessageDelegate* delegate) override;
  void sendTextMessage(const std::string& to, const std::string& text, Completion completion) override;

  // ---- tenvik::XQChatManagerListener (core threads) ----
  void onReceiveMessages(const MessageList& messages) override;
  void onMessageStatusChanged(std::shared_ptr<tenvik::XQMessage> message,
                              std::shared_ptr<tenvik::XQError> error) override;
  void onReceiveCmdMessages(const MessageList&) override {}
  void onMessageAttachmentsStatusChanged(std::shared_ptr<tenvik::XQMessage>, std::shared_ptr<tenvik::XQError>) override {}
  void onMessageContentChanged(std::shared_ptr<tenvik::XQMessage>, const std::string&, uint64_t) override {}
  void onReceiveHasReadAcks(const MessageList&) override {}
  void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<tenvik::XQGroupReadAck>>&) override {}
  void onReceiveHasDeliveredAcks(const MessageList&) override {}
  void onReceiveRecallMessages(const std::vector<RecallRecord>&) override {}
  void onReceiveReadAckForConversation(const std::string&, const std::string&) override {}
  void onUpdateConversationList(const std::vector<std::shared_ptr<tenvik::XQConversation>>&) override {}
  void onUpdateGroupAcks() override {}
  void onReceivePrivateMessages(const MessageList&) override {}
  void onMessageIdChanged(const std::string& conversationId, const std::string& oldId,
                          const std::string& newId) override;
  void onMessagePinChanged(const std::string&, const std::string&, bool, const std::string&, int64_t) override {}

  // The public form of |message|; none when it is not a one-to-one text message.
  static std::optional<quarochat::QuaroChatTextMessage> textMessageOf(const tenvik::XQMessage& message);

 private:
  void complete(Completion completion, quarochat::QuaroChatResult<quarochat::QuaroChatTextMessage> result);

  WithCore mWithCore;
  std::mutex mLock;
  bool mClosed = false;
  std::map<std::string, Completion> mPending;  // by message id
  QuaroChatMulticastDelegate<quarochat::QuaroChatTextMessageDelegate> mDelegates;
};

}  // namespace quaro
