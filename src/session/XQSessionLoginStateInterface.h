#pragma once
// The session manager's login state, as the messaging operations that refuse to run without a
// login read it. The session manager implements it.

namespace tenvik {

class XQSessionLoginStateInterface {
 public:
  // The login states of the session.
  enum LoginState : int { LOGGED_OUT = 0, LOGGING_IN = 1, LOGGED_IN = 2 };

  virtual ~XQSessionLoginStateInterface() = default;

  // The session's login state (0 logged out, 1 logging in, 2 logged in), read under its lock.
  virtual int loginState() = 0;
};

}  // namespace tenvik
