#pragma once
// How the contact, group, thread and chat managers hand an event from another device of the user,
// already handled, to the client object, which passes it on to the multi-device listeners.
#include <string>
#include <vector>

#include "src/session/XQMultiDevicesListener.h"

namespace tenvik {

class XQMultiDevicesCallbackInterface {
 public:
  virtual ~XQMultiDevicesCallbackInterface() = default;

  virtual void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                             const std::string& username, const std::string& ext) = 0;
  virtual void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                           const std::string& groupId, const std::vector<std::string>& ext) = 0;
  virtual void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                            const std::string& threadId, const std::vector<std::string>& ext) = 0;
  virtual void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                                  const std::string& conversationId,
                                                  XQConversation::XQConversationType conversationType) = 0;
};

}  // namespace tenvik
