#pragma once
// The log bridge: it receives every line of the SDK log and hands it to every registered
// QuaroChatLogDelegate, on that delegate's queue. Lines are masked first, and every secret the
// client registered (the login's password and token) is replaced, so no secret leaves through it;
// a line that is not valid UTF-8 reaches delegates as the empty text, as every API string does.
// The client makes one on the first addLogDelegate and owns it.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "foundation/XQLogCallbackInterface.h"
#include "quarochat/QuaroChatLogDelegate.h"

namespace xqsdk {

class QuaroChatLogCallbackListener : public tenvik::XQLogCallbackInterface {
 public:
  using Delegate = quarochat::QuaroChatLogDelegate;
  using Multicast = quaro::QuaroChatMulticastDelegate<Delegate>;

  // What a secret is replaced with in a line.
  static constexpr char kRedacted[] = "******";

  QuaroChatLogCallbackListener() = default;
  QuaroChatLogCallbackListener(const QuaroChatLogCallbackListener&) = delete;
  QuaroChatLogCallbackListener& operator=(const QuaroChatLogCallbackListener&) = delete;

  // Registers |delegate| to be called on |queue| (the main queue when null); nothing for null.
  void addDelegate(const std::shared_ptr<Delegate>& delegate, std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  // Removes every registration of |delegate|; nothing for null.
  void removeDelegate(const Delegate* delegate);
  // |secret| (a password or token) is replaced in every later line; empty ones are ignored.
  void addSecret(const std::string& secret);
  // The line |line| as delegates receive it.
  std::string redact(const std::string& line) const;

  // ---- tenvik::XQLogCallbackInterface ----
  void onLogCallback(const std::string& line) override;

 private:
  std::mutex mLock;  // serialises addDelegate and removeDelegate
  Multicast mMulticastDelegate;
  mutable std::mutex mSecretsLock;
  std::set<std::string> mSecrets;
};

}  // namespace xqsdk
