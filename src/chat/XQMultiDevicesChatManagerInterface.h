#pragma once
// What the client object's handling of other devices' events calls of the chat manager: the
// notification setting of one conversation and the local removal of messages that another
// device deleted from the server history. The chat manager implements it; tests give their own.
#include <cstdint>
#include <string>
#include <vector>

#include "src/store/XQConversation.h"

namespace tenvik {

class XQMultiDevicesChatManagerInterface {
 public:
  virtual ~XQMultiDevicesChatManagerInterface() = default;

  // Stores |remindType| (0 all messages, 1 mentions only, 2 none) as the notification setting
  // of conversation |conversationId| and sets it on the cached conversation; false when the
  // store refused the setting's row.
  virtual bool updateConversationRemindType(const std::string& conversationId, unsigned remindType) = 0;
  // Removes the messages |messageIds| from the existing conversation |conversationId| of |type|
  // and from the store; false when there is no such conversation. |withheld| tells whether the
  // store refused the removal for want of space: the download that brought the deletion is then
  // not confirmed, so it comes again once the disk has room, and nobody is told of it meanwhile.
  virtual bool removeMessages(const std::string& conversationId, const std::vector<std::string>& messageIds,
                              XQConversation::XQConversationType type, bool& withheld) = 0;
  // Removes every message of the existing conversation |conversationId| of |type| with a time
  // stamp up to |timestamp| (ms); false when there is no such conversation or the removal failed.
  // |withheld| as above.
  virtual bool removeMessages(const std::string& conversationId, int64_t timestamp,
                              XQConversation::XQConversationType type, bool& withheld) = 0;
};

}  // namespace tenvik
