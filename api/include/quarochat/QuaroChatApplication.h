#pragma once
// The host application as the client sees it when the host reports that the application went to
// the background or came back (QuaroChatClient::applicationDidEnterBackground and
// applicationWillEnterForeground): it begins and ends the background task in which the client
// winds its connection down. The defaults begin no task.
#include <cstdint>
#include <functional>

namespace quarochat {

using QuaroChatBackgroundTaskIdentifier = uint64_t;
// No background task.
inline constexpr QuaroChatBackgroundTaskIdentifier kQuaroChatBackgroundTaskInvalid = 0;

class QuaroChatApplication {
 public:
  virtual ~QuaroChatApplication() = default;

  // Begins a background task and gives its identifier (kQuaroChatBackgroundTaskInvalid when none
  // began); the host calls |expirationHandler| when the task's time runs out, from any thread.
  virtual QuaroChatBackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler) {
    (void)expirationHandler;
    return kQuaroChatBackgroundTaskInvalid;
  }
  // Ends the background task |task|.
  virtual void endBackgroundTask(QuaroChatBackgroundTaskIdentifier task) { (void)task; }
};

}  // namespace quarochat
