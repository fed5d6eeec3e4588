#include "api/platform/IQuaroChatLocalNotificationManager.h"

#include <mutex>

namespace quaro {
namespace {

std::mutex& managerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a message received on a worker thread while the process exits may still be
// shown.
std::shared_ptr<IQuaroChatLocalNotificationManager>& managerSlot() {
  static std::shared_ptr<IQuaroChatLocalNotificationManager>& manager =
      *new std::shared_ptr<IQuaroChatLocalNotificationManager>;
  return manager;
}

}  // namespace

std::shared_ptr<IQuaroChatLocalNotificationManager> IQuaroChatLocalNotificationManager::sharedManager() {
  std::lock_guard<std::mutex> lock(managerMutex());
  return managerSlot();
}

void IQuaroChatLocalNotificationManager::setSharedManager(std::shared_ptr<IQuaroChatLocalNotificationManager> manager) {
  std::shared_ptr<IQuaroChatLocalNotificationManager> previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(managerMutex());
  previous = std::move(managerSlot());
  managerSlot() = std::move(manager);
}

}  // namespace quaro
