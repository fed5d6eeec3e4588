#pragma once
// The completion of an operation that ends later on another thread (a message send, an
// attachment transfer, a group shared-file transfer): success, failure and progress functions
// that run only while the owner whose handle made the callback is alive.
#include <functional>
#include <memory>

#include "src/message/XQCallbackObserverHandle.h"

namespace tenvik {

class XQError;

class XQCallback {
 public:
  using SuccessFunction = std::function<bool()>;
  using FailureFunction = std::function<bool(std::shared_ptr<XQError>)>;
  using ProgressFunction = std::function<void(int)>;

  // Makes a callback owned by the owner of |handle| that calls |success|, |failure| and
  // |progress| (which may be left out) while that owner lives.
  XQCallback(const XQCallbackObserverHandle& handle, SuccessFunction success, FailureFunction failure,
             ProgressFunction progress = {});
  virtual ~XQCallback() = default;
  XQCallback(const XQCallback&) = delete;
  XQCallback& operator=(const XQCallback&) = delete;

  // Reports success; returns what the success function returns, or false without calling it
  // once the owner is gone (nobody took the outcome).
  virtual bool onSuccess();
  // Reports the failure |error| (handed on as the same object); returns what the failure
  // function returns, or false without calling it once the owner is gone.
  virtual bool onFail(std::shared_ptr<XQError> error);
  // Reports |percent| of the transfer done; does nothing once the owner is gone.
  virtual void onProgress(int percent);

 private:
  // Runs |call| as an admitted call of the owner's lifetime; false when the owner is gone.
  template <typename Call>
  bool runAdmitted(Call&& call);

  std::weak_ptr<XQCallbackObserverHandle::Lifetime> mEnabled;
  SuccessFunction mSuccess;
  ProgressFunction mProgress;
  FailureFunction mFailure;
};

}  // namespace tenvik
