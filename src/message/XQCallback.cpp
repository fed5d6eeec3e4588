#include "src/message/XQCallback.h"

#include <utility>

namespace tenvik {

XQCallback::XQCallback(const XQCallbackObserverHandle& handle, SuccessFunction success,
                       FailureFunction failure, ProgressFunction progress)
    : mEnabled(handle.lifetime()),
      mSuccess(std::move(success)),
      mProgress(std::move(progress)),
      mFailure(std::move(failure)) {}

template <typename Call>
bool XQCallback::runAdmitted(Call&& call) {
  // The strong reference only keeps the lifetime's lock alive for this call; the owner's
  // destruction is held back by the admitted call itself, until leave().
  std::shared_ptr<XQCallbackObserverHandle::Lifetime> lifetime = mEnabled.lock();
  if (!lifetime || !lifetime->enter()) {
    return false;
  }
  struct Leave {
    XQCallbackObserverHandle::Lifetime& lifetime;
    ~Leave() { lifetime.leave(); }
  } leave{*lifetime};
  call();
  return true;
}

bool XQCallback::onSuccess() {
  bool result = false;
  runAdmitted([&] { result = mSuccess && mSuccess(); });
  return result;
}

bool XQCallback::onFail(std::shared_ptr<XQError> error) {
  bool result = false;
  runAdmitted([&] { result = mFailure && mFailure(std::move(error)); });
  return result;
}

void XQCallback::onProgress(int percent) {
  runAdmitted([&] {
    if (mProgress) {
      mProgress(percent);
    }
  });
}

}  // namespace tenvik
