#pragma once
// One recall notice as the chat manager's delegates receive it: who recalled which message of
// which conversation, the recall's extension text and, when it was stored, the recalled message.
#include <memory>
#include <string>

#include "quarochat/QuaroChatMessage.h"

namespace quarochat {

class QuaroChatRecallMessageInfo {
 public:
  // An empty notice: every text "", no message.
  QuaroChatRecallMessageInfo() = default;
  QuaroChatRecallMessageInfo(const QuaroChatRecallMessageInfo&) = delete;
  QuaroChatRecallMessageInfo& operator=(const QuaroChatRecallMessageInfo&) = delete;

  // The user who recalled the message.
  const std::string& recallBy() const { return mRecallBy; }
  void setRecallBy(const std::string& recallBy) { mRecallBy = recallBy; }
  const std::string& recallMessageId() const { return mRecallMessageId; }
  void setRecallMessageId(const std::string& messageId) { mRecallMessageId = messageId; }
  // The recall's extension text.
  const std::string& ext() const { return mExt; }
  void setExt(const std::string& ext) { mExt = ext; }
  // The recalled message, or null when it was not stored. Setting null keeps the message held.
  const std::shared_ptr<QuaroChatMessage>& recallMessage() const { return mRecallMessage; }
  void setRecallMessage(std::shared_ptr<QuaroChatMessage> message) {
    if (message) mRecallMessage = std::move(message);
  }
  const std::string& conversationId() const { return mConversationId; }
  void setConversationId(const std::string& conversationId) { mConversationId = conversationId; }

 private:
  std::string mRecallBy;
  std::string mRecallMessageId;
  std::string mExt;
  std::shared_ptr<QuaroChatMessage> mRecallMessage;
  std::string mConversationId;
};

}  // namespace quarochat
