#pragma once
// The multi-device bridge: it implements the core client's multi-device listener and turns each
// event from the user's other devices into a call of every registered
// QuaroChatMultiDevicesDelegate, on that delegate's queue. The client makes one, registers it
// with the core at start-up and owns it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/QuaroChatMultiDevicesDelegate.h"
#include "src/session/XQMultiDevicesListener.h"

namespace xqsdk {

class QuaroChatMultiDevicesListener : public tenvik::XQMultiDevicesListener {
 public:
  using Delegate = quarochat::QuaroChatMultiDevicesDelegate;
  using Multicast = quaro::QuaroChatMulticastDelegate<Delegate>;

  QuaroChatMultiDevicesListener() = default;
  QuaroChatMultiDevicesListener(const QuaroChatMultiDevicesListener&) = delete;
  QuaroChatMultiDevicesListener& operator=(const QuaroChatMultiDevicesListener&) = delete;

  // Registers |delegate| to be called on |queue| (the main queue when null); nothing for null.
  void addDelegate(const std::shared_ptr<Delegate>& delegate, std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  // Removes every registration of |delegate|; nothing for null.
  void removeDelegate(const Delegate* delegate);
  Multicast& delegates() { return mMulticastDelegate; }

  // ---- tenvik::XQMultiDevicesListener ----
  void onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& username,
                                  const std::string& ext) override;
  void onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                const std::vector<std::string>& ext) override;
  void onThreadMultiDevicesEvent(MultiDevicesOperation operation, const std::string& threadId,
                                 const std::vector<std::string>& ext) override;
  void undisturbMultiDevicesEvent(const std::string& data) override;
  void onRoamDeleteMultiDevicesEvent(const std::string& conversationId, const std::string& deviceId,
                                     const std::vector<std::string>& messageIds, int64_t time) override;
  void onConversationMultiDevicesEvent(MultiDevicesOperation operation, const std::string& conversationId,
                                       tenvik::XQConversation::XQConversationType type) override;

 private:
  std::mutex mLock;  // serialises addDelegate and removeDelegate
  Multicast mMulticastDelegate;
};

}  // namespace xqsdk
