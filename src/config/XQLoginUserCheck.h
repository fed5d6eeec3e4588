#pragma once
// A REST request is made for the user logged in when it starts, and its answer may come only
// after that user logged out and another logged in. Such an answer belongs to a login that has
// ended: it must change nothing of the present one (its store, caches, listeners or server state).
// A REST frame keeps one check from before its request and asks it after every answer.
#include <memory>
#include <string>
#include <utility>

#include "foundation/XQError.h"
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"

namespace tenvik {

class XQLoginUserCheck {
 public:
  // Keeps the user logged in now (none without a configuration).
  explicit XQLoginUserCheck(std::shared_ptr<XQConfigManager> config)
      : mConfig(std::move(config)), mUser(currentUser()) {}

  // True when the logged-in user is no longer the one kept: |error| gets 205 (empty text) and
  // |what| is logged.
  bool changed(XQError& error, const std::string& what) const {
    if (currentUser() == mUser) return false;
    XQLog::error() << what << " but user changed: " << mUser;
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return true;
  }

 private:
  std::string currentUser() const { return mConfig ? mConfig->loginUser() : std::string(); }

  std::shared_ptr<XQConfigManager> mConfig;
  std::string mUser;
};

}  // namespace tenvik
