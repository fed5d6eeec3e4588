/*
 * Passes a network-state query to its owner's function, holding only a weak reference between
 * calls so that the callback does not prolong the owner's lifetime object.
 */
#include "src/options/XQNetCallback.h"

namespace tenvik {

XQNetCallback::XQNetCallback(std::weak_ptr<XQCallbackObserverHandle::Lifetime> lifetime,
                             std::function<int()> getState)
    : mLifetime(std::move(lifetime)), mGetState(std::move(getState)) {}

int XQNetCallback::getNetState() {
  const std::shared_ptr<XQCallbackObserverHandle::Lifetime> lifetime = mLifetime.lock();
  // enter() is tested last, so an absent function returns without an entry that leave() would have
  // to balance.
  if (!lifetime || !mGetState || !lifetime->enter()) {
    return kOwnerGoneNetState;
  }
  const int state = mGetState();
  lifetime->leave();
  return state;
}

bool XQNetCallback::isOwnerAlive() const {
  const std::shared_ptr<XQCallbackObserverHandle::Lifetime> lifetime = mLifetime.lock();
  return lifetime && mGetState && lifetime->enabled();
}

}  // namespace tenvik
