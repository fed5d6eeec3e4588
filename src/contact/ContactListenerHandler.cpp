// Registration and calls of the contact listeners.
#include "src/contact/ContactListenerHandler.h"

#include <algorithm>
#include <vector>

#include "foundation/XQLog.h"

namespace tenvik {

void ContactListenerHandler::registerContactListener(XQContactListener* listener) {
  if (!listener) return;
  mListeners.runLocked([&] {
    if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end()) return;
    XQLog::debug() << "registerContactListener";
    mListeners.push_back(listener);
  });
}

void ContactListenerHandler::removeContactListener(XQContactListener* listener) {
  mListeners.runLocked([&] {
    const auto found = std::find(mListeners.begin(), mListeners.end(), listener);
    if (found == mListeners.end()) return;
    XQLog::debug() << "removeContactListener";
    mListeners.erase(found);
  });
}

template <typename F>
void ContactListenerHandler::forEach(F&& call) {
  mListeners.runLocked([&] {
    // A listener may register or remove listeners from inside its call: the walk goes over the
    // list as it stood when the event arrived and skips any listener removed meanwhile.
    const std::vector<XQContactListener*> listeners = mListeners.copy();
    for (XQContactListener* listener : listeners) {
      if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end()) call(listener);
    }
  });
}

void ContactListenerHandler::onContactInvited(std::string user, std::string reason) {
  // Every listener gets this call's own copy of the reason: a change one listener makes is seen by the next.
  forEach([&](XQContactListener* listener) { listener->onContactInvited(user, reason); });
}

void ContactListenerHandler::onContactDeleted(const std::string& user) {
  forEach([&](XQContactListener* listener) { listener->onContactDeleted(user); });
}

void ContactListenerHandler::onContactAdded(const std::string& user) {
  forEach([&](XQContactListener* listener) { listener->onContactAdded(user); });
}

void ContactListenerHandler::onContactAgreed(const std::string& user) {
  forEach([&](XQContactListener* listener) { listener->onContactAgreed(user); });
}

void ContactListenerHandler::onContactRefused(const std::string& user) {
  forEach([&](XQContactListener* listener) { listener->onContactRefused(user); });
}

}  // namespace tenvik
