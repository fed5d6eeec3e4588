#pragma once
// Told by the conversation manager when the list of cached conversations changes; the messaging
// manager implements it and passes the list on to its own listeners.
#include <memory>
#include <vector>

namespace tenvik {

class XQConversation;

class XQConversationManagerListener {
 public:
  virtual ~XQConversationManagerListener() = default;

  // |conversations| are the cached ordinary conversations in ascending id order, unsorted.
  virtual void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) = 0;
};

}  // namespace tenvik
