#pragma once
// The connection bridge: it implements the core client's connection listeners and turns each
// core event into a call of every registered QuaroChatClientDelegate, on that delegate's queue.
// Token events go to the owning client (its Owner interface), which handles them on its own
// queue; a logout the server caused reaches the owner at once, before the delegates; the server-certificate question is answered here, on the asking thread. The client
// makes one, registers it with the core at start-up and owns it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/QuaroChatClientDelegate.h"
#include "src/session/XQConnectionCallbackListener.h"
#include "src/session/XQConnectionListener.h"

namespace xqsdk {

class QuaroChatConnectionListener : public tenvik::XQConnectionListener, public tenvik::XQConnectionCallbackListener {
 public:
  using Delegate = quarochat::QuaroChatClientDelegate;
  using Multicast = quaro::QuaroChatMulticastDelegate<Delegate>;

  // What the client does itself on token events; called on core threads, so it must not block.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The server says the login's token expired (code 108).
    virtual void onServerTokenExpired() = 0;
    // The server pushed a new |token| valid until |expireTs| (ms since the epoch).
    virtual void onServerToken(const std::string& token, long long expireTs) = 0;
    // The server ended the login, which the core has logged out; called before the delegates
    // hear why.
    virtual void onServerLoggedOut() = 0;
  };

  // A bridge reporting token events to |owner| (not owned; may be null).
  explicit QuaroChatConnectionListener(Owner* owner);
  QuaroChatConnectionListener(const QuaroChatConnectionListener&) = delete;
  QuaroChatConnectionListener& operator=(const QuaroChatConnectionListener&) = delete;

  // Registers |delegate| to be called on |queue| (the main queue when null); nothing for null.
  void addDelegate(const std::shared_ptr<Delegate>& delegate, std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  // Removes every registration of |delegate|; nothing for null.
  void removeDelegate(const Delegate* delegate);
  Multicast& delegates() { return mMulticastDelegate; }
  // Token events go nowhere from now on (the owner is going away).
  void detachOwner();

  // ---- tenvik::XQConnectionListener ----
  void onConnect(const std::string& info) override;
  void onDisconnect(std::shared_ptr<tenvik::XQError> error, const std::string& info,
                    const std::string& reason) override;
  // The core ended the login for |error|: the client forgets it, then the delegates hear the
  // code's own event, or userAccountDidForcedToLogout for a code without one.
  void onLoginEnded(std::shared_ptr<tenvik::XQError> error, const std::string& info,
                    const std::string& reason) override;
  void onPong() override {}
  void onTokenNotification(std::shared_ptr<tenvik::XQError> error) override;
  void onReceiveToken(const std::string& token, long long expireTs) override;
  void onDatabaseSetAside(const std::vector<std::string>& setAsidePaths) override;
  void onOfflineMessageSyncStart() override;
  void onOfflineMessageSyncFinish() override;

  // ---- tenvik::XQConnectionCallbackListener ----
  // Whether the chain |certificates| (DER, server's first) is trusted by the system's
  // certificate authorities under the basic X.509 rules; the second argument is not used.
  bool onVerifyServerCert(const std::vector<std::string>& certificates, const std::string& domain) override;

 private:
  std::mutex mLock;  // serialises addDelegate and removeDelegate
  Multicast mMulticastDelegate;
  std::mutex mOwnerLock;
  Owner* mOwner;
};

}  // namespace xqsdk
