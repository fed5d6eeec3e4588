#pragma once
// A REST request is made for the login in place when it starts, and its answer may come only
// after that login ended: a logout and another login, of another user or of the same one. Such
// an answer belongs to a login that has ended: it must change nothing of the present one (its
// store, caches, listeners or server state). A REST frame keeps one check from before its request
// and asks it after every answer. The login is told by the configuration's login generation,
// which every login and logout changes, so a logout and a new login of the same user are caught;
// the user's name is compared as well.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/XQError.h"
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"

namespace tenvik {

class XQLoginUserCheck {
 public:
  // Keeps the login in place now and its user (none without a configuration).
  explicit XQLoginUserCheck(std::shared_ptr<XQConfigManager> config)
      : mConfig(std::move(config)),
        mGeneration(mConfig ? mConfig->loginGeneration() : 0),
        mUser(mConfig ? mConfig->loginUser() : std::string()) {}

  // True when the login kept is no longer the one in place (another generation, or another user):
  // |error| gets 205 (empty text) and |what| is logged.
  bool changed(XQError& error, const std::string& what) const {
    if (!mConfig || (mConfig->loginGeneration() == mGeneration && mConfig->loginUser() == mUser)) return false;
    XQLog::error() << what << " but user changed: " << mUser;
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return true;
  }

  // Runs |write| (what an answer brings to the store and the caches) holding |lock|, and only when
  // the kept login is still in place under it. A logout changes the login before its clean-up
  // empties the caches under the same lock, so the write lands wholly before that clean-up or not
  // at all: the answer may take long to read, and a check made before reading it is not enough.
  // False, with |error| as changed() sets it, when |write| did not run.
  template <typename Lock, typename Write>
  bool writeIfCurrent(Lock& lock, XQError& error, const std::string& what, Write&& write) const {
    std::lock_guard<Lock> guard(lock);
    if (changed(error, what)) return false;
    write();
    return true;
  }

 private:
  std::shared_ptr<XQConfigManager> mConfig;
  uint64_t mGeneration;
  std::string mUser;
};

}  // namespace tenvik
