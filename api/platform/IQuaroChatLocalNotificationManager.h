#pragma once
// What the chat bridge needs of the local-notification manager: turning command messages that
// ask for a local notification into notifications of the host. The local-notification manager
// implements it and installs itself as the shared manager when it is made; until then such
// messages are dropped.
#include <memory>
#include <vector>

#include "quarochat/QuaroChatMessage.h"

namespace quaro {

// The public models this file uses.
using quarochat::QuaroChatMessage;

class IQuaroChatLocalNotificationManager {
 public:
  virtual ~IQuaroChatLocalNotificationManager() = default;

  // Builds and schedules the local notifications that the command messages |messages| (action
  // "xq_custom_notification") describe.
  virtual void analyzeCmdMessage(const std::vector<std::shared_ptr<QuaroChatMessage>>& messages) = 0;

  // The installed shared manager, or null.
  static std::shared_ptr<IQuaroChatLocalNotificationManager> sharedManager();
  // Installs |manager| as the shared manager; null removes it.
  static void setSharedManager(std::shared_ptr<IQuaroChatLocalNotificationManager> manager);
};

}  // namespace quaro
