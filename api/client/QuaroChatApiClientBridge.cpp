#include "api/client/QuaroChatApiClientBridge.h"

#include <algorithm>

#include "quarochat/QuaroChatClient.h"

namespace quaro {

QuaroChatApiClientBridge& QuaroChatApiClientBridge::shared() {
  // Deliberately never deleted: a REST thread that read the core's pointer just before the last
  // client went away still calls into a live object.
  static QuaroChatApiClientBridge* const bridge = new QuaroChatApiClientBridge();
  return *bridge;
}

void QuaroChatApiClientBridge::attach(const std::weak_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(mLock);
  mClients.push_back(client);
  tenvik::XQApiClientInterface::setShared(this);
}

void QuaroChatApiClientBridge::detach(const Client* client) {
  std::lock_guard<std::mutex> lock(mLock);
  mClients.erase(std::remove_if(mClients.begin(), mClients.end(),
                                [client](const std::weak_ptr<Client>& entry) {
                                  const auto live = entry.lock();
                                  return !live || live.get() == client;
                                }),
                 mClients.end());
  if (mClients.empty()) tenvik::XQApiClientInterface::setShared(nullptr);
}

std::string QuaroChatApiClientBridge::version() { return quarochat::QuaroChatClient::version(); }

void QuaroChatApiClientBridge::notifyTokenExpired(const std::optional<std::string>& response) {
  if (!response || response->empty()) return;
  std::shared_ptr<Client> target;
  {
    std::lock_guard<std::mutex> lock(mLock);
    for (auto entry = mClients.rbegin(); entry != mClients.rend() && !target; ++entry) {
      auto live = entry->lock();
      if (live && live->isRunning()) target = std::move(live);
    }
  }
  // Outside the lock: the client may take its own locks, and a client made or destroyed on
  // another thread meanwhile does not wait for it.
  if (target) target->notifyTokenExpired(*response);
}

}  // namespace quaro
