#pragma once
// The core's presence manager: publishes the device's presence, subscribes to and reads other
// users' presence over REST, and hands the presence notifications of the chat protocol to its
// listeners on the session's callback thread. It keeps no cache and writes nothing to the store.
// The core client makes one and shares it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQMap.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSet.h"
#include "protocol/PresenceEventHandler.h"
#include "src/config/XQConfigManager.h"
#include "src/presence/XQPresenceManagerInterface.h"
#include "src/session/XQSessionManager.h"

namespace tenvik {

class XQPresenceManager : public XQPresenceManagerInterface, public protocol::PresenceEventHandler {
 public:
  // The time-out interval of each request, in seconds.
  static constexpr long kRequestTimeoutSeconds = 15;

  // Registers the manager as presence handler of the session's protocol client.
  XQPresenceManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager);
  ~XQPresenceManager() override;
  XQPresenceManager(const XQPresenceManager&) = delete;
  XQPresenceManager& operator=(const XQPresenceManager&) = delete;

  // Publishes |status| with the text |ext| for this device.
  std::shared_ptr<XQError> publishPresence(const int& status, const std::string& ext) override;
  // Subscribes to |users| for |expiry| seconds; |presences| gets their current presence.
  std::shared_ptr<XQError> subscribePresences(const std::vector<std::string>& users,
                                              std::vector<std::shared_ptr<XQPresence>>& presences,
                                              long long expiry) override;
  std::shared_ptr<XQError> unsubscribePresences(const std::vector<std::string>& users) override;
  // Appends the user names of page |pageNumber| (of |pageSize|) of the subscriptions to |members|.
  std::shared_ptr<XQError> fetchSubscribedMembers(std::vector<std::string>& members, unsigned pageNumber,
                                                  unsigned pageSize) override;
  // |presences| gets the current presence of |users|.
  std::shared_ptr<XQError> fetchPresenceStatus(const std::vector<std::string>& users,
                                               std::vector<std::shared_ptr<XQPresence>>& presences) override;
  void addListener(XQPresenceManagerListener* listener) override;
  void removeListener(XQPresenceManagerListener* listener) override;
  void clearListeners() override;

  // One presence notification |payload| of the chat protocol.
  void onReceivePresence(const std::string& payload) override;

  // Replaces the time-out interval of each request (tests shorten it).
  void setRequestTimeout(long seconds) { mRequestTimeoutSeconds = seconds; }

 private:
  // At most two attempts of |method| on |path| with |body| (or |bodyText| in its place); |code|
  // gets the outcome and |onResponse| the last reply text.
  void performRequest(int& code, std::string& path, const XQMap<std::string, XQAttributeValue>& body,
                      const std::string& method, std::shared_ptr<XQRequestReport>& report,
                      const std::string& eventName, const std::function<void(std::string&)>& onResponse,
                      const std::string& bodyText);
  // Runs the checked operation: a report of |type|, the request, the final code in the result.
  std::shared_ptr<XQError> run(XQReportEvent::OperationType type, std::string path,
                               const XQMap<std::string, XQAttributeValue>& body, const std::string& method,
                               const std::string& eventName, const std::function<void(int&, std::string&)>& onResponse,
                               const std::string& bodyText = std::string());
  bool loggedIn() const;
  std::string userPath() const;
  void callbackPresenceStatusUpdated(const std::vector<std::shared_ptr<XQPresence>>& presences);

  XQSet<XQPresenceManagerListener*> mListeners;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  long mRequestTimeoutSeconds = kRequestTimeoutSeconds;
};

}  // namespace tenvik
