#pragma once
// The presence manager as the API layer calls it: publishing the device's presence, subscribing
// to other users' presence and reading it, and the presence listeners. Every REST operation
// blocks on the caller's thread and returns its error (code 0 on success).
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "src/presence/XQPresence.h"
#include "src/presence/XQPresenceManagerListener.h"

namespace tenvik {

class XQPresenceManagerInterface {
 public:
  virtual ~XQPresenceManagerInterface() = default;

  virtual std::shared_ptr<XQError> publishPresence(const int& status, const std::string& ext) = 0;
  virtual std::shared_ptr<XQError> subscribePresences(const std::vector<std::string>& users,
                                                      std::vector<std::shared_ptr<XQPresence>>& presences,
                                                      long long expiry) = 0;
  virtual std::shared_ptr<XQError> unsubscribePresences(const std::vector<std::string>& users) = 0;
  virtual std::shared_ptr<XQError> fetchSubscribedMembers(std::vector<std::string>& members, unsigned pageNumber,
                                                          unsigned pageSize) = 0;
  virtual std::shared_ptr<XQError> fetchPresenceStatus(const std::vector<std::string>& users,
                                                       std::vector<std::shared_ptr<XQPresence>>& presences) = 0;
  virtual void addListener(XQPresenceManagerListener* listener) = 0;
  virtual void removeListener(XQPresenceManagerListener* listener) = 0;
  virtual void clearListeners() = 0;
};

}  // namespace tenvik
