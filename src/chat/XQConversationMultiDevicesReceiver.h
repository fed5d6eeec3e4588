#pragma once
// The receiver of conversation events caused by the user's other devices: the client implements
// it (its multi-device callback) and the messaging manager hands such events to it.
#include <string>

namespace tenvik {

class XQConversationMultiDevicesReceiver {
 public:
  virtual ~XQConversationMultiDevicesReceiver() = default;
  // |operation| (a multi-device event code) happened to |conversationId| of |conversationType|.
  virtual void onConversationMultiDevicesCallback(int operation, const std::string& conversationId,
                                                  int conversationType) = 0;
};

}  // namespace tenvik
