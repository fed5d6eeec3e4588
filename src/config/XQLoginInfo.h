#pragma once
// The current login as the managers read it: the user name, the password when the login used
// one, and the REST token. The configuration manager keeps one (XQConfigManager::LoginInfo).
#include <string>

namespace tenvik {

class XQLoginInfo {
 public:
  virtual ~XQLoginInfo() = default;

  // The logged-in user's name; empty before a login.
  virtual std::string& loginUser() = 0;
  // The password of a password login; empty otherwise.
  virtual std::string& loginPassword() = 0;
  // The current REST access token.
  virtual std::string& loginToken() = 0;
};

}  // namespace tenvik
