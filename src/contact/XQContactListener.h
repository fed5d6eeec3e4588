#pragma once
// What the host application hears of its contact list: contacts added and removed, friend
// requests received, and answers to its own requests. The contact manager calls every registered
// listener on the session's callback thread, in registration order; listeners are not owned.
#include <string>

namespace tenvik {

class XQContactListener {
 public:
  // |user| is now a contact.
  virtual void onContactAdded(const std::string& user) = 0;
  // |user| is no longer a contact.
  virtual void onContactDeleted(const std::string& user) = 0;
  // |user| asks to become a contact, with the request's |reason| (the listener's own copy).
  virtual void onContactInvited(const std::string& user, std::string& reason) = 0;
  // |user| accepted the current user's invitation.
  virtual void onContactAgreed(const std::string& user) = 0;
  // |user| declined the current user's invitation.
  virtual void onContactRefused(const std::string& user) = 0;

 protected:
  ~XQContactListener() = default;
};

}  // namespace tenvik
