#pragma once
// The contact manager's fan-out of contact events: the registered XQContactListener pointers in
// registration order, each once, under the list's recursive lock, which is also held while the
// listeners are called (so a listener removed on another thread is never called afterwards).
#include <string>

#include "foundation/XQVector.h"
#include "src/contact/XQContactListener.h"

namespace tenvik {

class ContactListenerHandler {
 public:
  ContactListenerHandler() = default;
  ContactListenerHandler(const ContactListenerHandler&) = delete;
  ContactListenerHandler& operator=(const ContactListenerHandler&) = delete;

  // Appends |listener| unless it is registered already (or null).
  void registerContactListener(XQContactListener* listener);
  // Erases |listener| when it is registered.
  void removeContactListener(XQContactListener* listener);

  // Each calls the listener operation of the same name on every listener, in registration order.
  void onContactInvited(std::string user, std::string reason);
  void onContactDeleted(const std::string& user);
  void onContactAdded(const std::string& user);
  void onContactAgreed(const std::string& user);
  void onContactRefused(const std::string& user);

 private:
  template <typename F>
  void forEach(F&& call);

  XQVector<XQContactListener*> mListeners;
};

}  // namespace tenvik
