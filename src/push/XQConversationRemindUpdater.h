#pragma once
// What the push manager needs of messaging: writing the remind value of one conversation (the
// stored no-disturb row and the cached conversation). The messaging manager implements it.
#include <string>

namespace tenvik {

class XQConversationRemindUpdater {
 public:
  virtual ~XQConversationRemindUpdater() = default;

  // Sets the remind value of conversation |conversationId|: 0 all messages, 1 mentions only,
  // 2 none. False when the store refused the row (the cached conversation has it all the same).
  virtual bool updateConversationRemindType(const std::string& conversationId, unsigned remindType) = 0;
};

}  // namespace tenvik
