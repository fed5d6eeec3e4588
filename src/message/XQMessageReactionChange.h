#pragma once
// A reaction notification for one message: the message's complete new reaction list and the
// operations that led to it. Built once by the reaction manager, then only read.
#include <memory>
#include <string>
#include <vector>

#include "src/message/XQMessageReaction.h"
#include "src/message/XQMessageReactionOperation.h"

namespace tenvik {

class XQMessageReactionChange {
 public:
  using ReactionList = std::vector<std::shared_ptr<XQMessageReaction>>;
  using OperationList = std::vector<std::shared_ptr<XQMessageReactionOperation>>;

  XQMessageReactionChange() = default;

  // The sender of the notification.
  const std::string& from() const { return mFrom; }
  // Replaces the sender with |from|.
  void setFrom(const std::string& from) { mFrom = from; }
  // The receiver named by the notification.
  const std::string& to() const { return mTo; }
  // Replaces the receiver with |to|.
  void setTo(const std::string& to) { mTo = to; }
  // The id of the message whose reactions changed.
  const std::string& messageId() const { return mMessageId; }
  // Replaces the message id with |messageId|.
  void setMessageId(const std::string& messageId) { mMessageId = messageId; }
  // A copy of the message's new reaction list.
  ReactionList reactionList() const { return mReactionList; }
  // Replaces the reaction list with a copy of |list|.
  void setReactionList(const ReactionList& list) { mReactionList = list; }
  // A copy of the operations, in the order the notification lists them.
  OperationList operationList() const { return mOperationList; }
  // Replaces the operations with a copy of |list|.
  void setOperationList(const OperationList& list) { mOperationList = list; }

 private:
  std::string mFrom;
  std::string mTo;
  std::string mMessageId;
  ReactionList mReactionList;
  OperationList mOperationList;
};

}  // namespace tenvik
