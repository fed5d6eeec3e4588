#pragma once
// The presence manager: publishes the current user's presence with a description, subscribes to
// other users' presence for a time and hears their changes, lists the subscriptions and fetches
// presences. Reached with QuaroChatClient::presenceManager(); the client owns it. The operations
// run one after another in the order they were issued; each completion is called exactly once on
// the callback executor, with an error when the library shut down or the manager is gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// The presence status of a user on one of its devices.
struct QuaroChatPresenceStatusDetail {
  std::string device;
  int32_t status = 0;

  friend bool operator==(const QuaroChatPresenceStatusDetail&, const QuaroChatPresenceStatusDetail&) = default;
};

// A user's presence: one status per device (ordered by device), its description and times.
struct QuaroChatPresence {
  std::string publisher;
  std::vector<QuaroChatPresenceStatusDetail> statusDetails;
  std::string statusDescription;
  int64_t lastTime = 0;    // as the server gives it
  int64_t expirytime = 0;  // when the subscription to the publisher ends, as the server gives it

  friend bool operator==(const QuaroChatPresence&, const QuaroChatPresence&) = default;
};

// Hears the presence changes of subscribed users; does nothing by default.
class QuaroChatPresenceManagerDelegate {
 public:
  virtual ~QuaroChatPresenceManagerDelegate() = default;
  virtual void presenceStatusDidChanged(const std::vector<QuaroChatPresence>& presences) { (void)presences; }
};

class IQuaroChatPresenceManager {
 public:
  using Completion = std::function<void(std::optional<QuaroChatError>)>;
  using PresencesCompletion = std::function<void(QuaroChatResult<std::vector<QuaroChatPresence>>)>;
  using MembersCompletion = std::function<void(QuaroChatResult<std::vector<std::string>>)>;

  virtual ~IQuaroChatPresenceManager() = default;

  virtual void addDelegate(const std::weak_ptr<QuaroChatPresenceManagerDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatPresenceManagerDelegate* delegate) = 0;

  // Publishes the current user's presence on this device with |description|.
  virtual void publishPresenceWithDescription(const std::string& description, Completion completion) = 0;
  // Subscribes to |members| for |expiry| seconds; completes with their current presence. A list
  // without a non-empty name fails with 1 "param is nil".
  virtual void subscribe(const std::vector<std::string>& members, int64_t expiry, PresencesCompletion completion) = 0;
  virtual void unsubscribe(const std::vector<std::string>& members, Completion completion) = 0;
  // The users subscribed to, page |pageNum| (from 1) of |pageSize|.
  virtual void fetchSubscribedMembersWithPageNum(uint32_t pageNum, uint32_t pageSize,
                                                 MembersCompletion completion) = 0;
  // The current presence of |members|.
  virtual void fetchPresenceStatus(const std::vector<std::string>& members, PresencesCompletion completion) = 0;
};

}  // namespace quarochat
