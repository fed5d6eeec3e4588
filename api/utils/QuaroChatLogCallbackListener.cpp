/*
 * Carries SDK log lines to the registered delegates. Each line passes through redact and a UTF-8
 * check before delivery. Registration and secrets use separate locks, so adding a delegate does
 * not hold up masking.
 */
#include "api/utils/QuaroChatLogCallbackListener.h"

#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQLog.h"

namespace xqsdk {

void QuaroChatLogCallbackListener::addDelegate(const std::shared_ptr<Delegate>& delegate,
                                               std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  if (!delegate) return;
  if (!queue) queue = quaro::QuaroChatDispatchQueue::mainQueue();
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.addDelegate(delegate, std::move(queue));
}

void QuaroChatLogCallbackListener::removeDelegate(const Delegate* delegate) {
  if (delegate == nullptr) return;
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.removeDelegate(delegate);
}

void QuaroChatLogCallbackListener::addSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(mSecretsLock);
  mSecrets.insert(secret);
}

std::string QuaroChatLogCallbackListener::redact(const std::string& line) const {
  // General masking comes first, so registered secrets are searched for in its output.
  std::string out = tenvik::XQLog::maskingMessage(line);
  std::lock_guard<std::mutex> lock(mSecretsLock);
  for (const std::string& secret : mSecrets) {
    // The search resumes after the six mask characters; otherwise a secret such as "*" would match
    // its own replacement forever.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + sizeof(kRedacted) - 1)) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

void QuaroChatLogCallbackListener::onLogCallback(const std::string& line) {
  // Without delegates the masking work is skipped.
  if (mMulticastDelegate.count() == 0) return;
  // The masked line becomes API text: a line that is not valid UTF-8 is delivered empty.
  mMulticastDelegate.invoke([text = quaro::QuaroChatStringUtil::stdToNSString(redact(line))](Delegate& d) {
    d.logDidOutput(text);
  });
}

}  // namespace xqsdk
