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
  notifyTokenRefused(response, std::string());
}

void QuaroChatApiClientBridge::notifyTokenRefused(const std::optional<std::string>& response,
                                                  const std::string& refusedToken) {
  if (!response || response->empty()) return;
  std::vector<std::shared_ptr<Client>> running;
  {
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& entry : mClients) {
      auto live = entry.lock();
      if (live && live->isRunning()) running.push_back(std::move(live));
    }
  }
  // Outside the lock: the client may take its own locks, and a client made or destroyed on
  // another thread meanwhile does not wait for it. A client alone in the process takes every
  // refusal; beside others, only the one whose token the request carried.
  const bool onlyOwnToken = running.size() > 1;
  for (const auto& client : running) client->notifyTokenExpired(*response, refusedToken, onlyOwnToken);
}

}  // namespace quaro
