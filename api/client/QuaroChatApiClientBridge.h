#pragma once
// The public client as the core's REST layer sees it: one object for the whole process that the
// core holds by plain pointer, so it must outlive every REST thread. It forwards a request refused
// with HTTP 401 to the client that is running now; a client registers when it is made and leaves
// when it is destroyed, and a refusal that comes in after that finds no one to tell.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/XQApiClientInterface.h"

namespace quaro {

class QuaroChatApiClientBridge final : public tenvik::XQApiClientInterface {
 public:
  // What a public client offers the bridge.
  class Client {
   public:
    virtual ~Client() = default;
    // Whether the client is started and not shut down, so a refusal may concern its login.
    virtual bool isRunning() const = 0;
    // A REST request was refused with HTTP 401 and the text |response| (non-empty); called on
    // the requesting thread, which may be inside a call of the client into the core. With
    // |onlyOwnToken| the refusal concerns the client only when |refusedToken| is its own REST
    // token (other clients of the process run beside it).
    virtual void notifyTokenExpired(const std::string& response, const std::string& refusedToken,
                                    bool onlyOwnToken) = 0;
  };

  // The process's bridge; never destroyed, since REST threads may reach it until the very end.
  static QuaroChatApiClientBridge& shared();

  QuaroChatApiClientBridge(const QuaroChatApiClientBridge&) = delete;
  QuaroChatApiClientBridge& operator=(const QuaroChatApiClientBridge&) = delete;

  // Registers |client| (held weakly) and makes the bridge the core's API client.
  void attach(const std::weak_ptr<Client>& client);
  // Removes |client|; the core's API client is unset when no client is left.
  void detach(const Client* client);

  // The public client's version.
  std::string version() override;
  // Hands a non-empty |response| to the running client; nothing for a reply without text. With
  // several clients running, each hears of it but only the one whose REST token was refused
  // takes it (none when the request carried no token).
  void notifyTokenExpired(const std::optional<std::string>& response) override;
  void notifyTokenRefused(const std::optional<std::string>& response, const std::string& refusedToken) override;

 private:
  QuaroChatApiClientBridge() = default;
  ~QuaroChatApiClientBridge() override = default;

  std::mutex mLock;
  std::vector<std::weak_ptr<Client>> mClients;  // oldest first
};

}  // namespace quaro
