#pragma once
// The host's network-state callback: the public client installs one in the chat options, and the
// session asks it for the current network type. It answers only while the public client that
// made it is alive (its observer handle still enabled).
#include <functional>
#include <memory>

#include "src/message/XQCallbackObserverHandle.h"

namespace tenvik {

class XQNetCallback {
 public:
  // The network type answered once the owner has gone: a network is assumed present.
  static constexpr int kOwnerGoneNetState = 2;

  // Answers with |getState| while the owner's |lifetime| is enabled.
  XQNetCallback(std::weak_ptr<XQCallbackObserverHandle::Lifetime> lifetime, std::function<int()> getState);
  virtual ~XQNetCallback() = default;
  XQNetCallback(const XQNetCallback&) = delete;
  XQNetCallback& operator=(const XQNetCallback&) = delete;

  // The current network type from the owner's function; kOwnerGoneNetState once the owner's
  // handle is disabled or gone. The owner cannot go away while its function runs.
  int getNetState();
  // Whether the owner's handle is still enabled.
  bool isOwnerAlive() const;

 private:
  std::weak_ptr<XQCallbackObserverHandle::Lifetime> mLifetime;
  std::function<int()> mGetState;
};

}  // namespace tenvik
