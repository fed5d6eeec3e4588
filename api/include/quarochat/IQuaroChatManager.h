#pragma once
// The chat manager, first frame: text messages between two users, sent with a completion and
// received through QuaroChatManagerDelegate. Reached with QuaroChatClient::chatManager() once the
// library is initialised; the client owns it. Message objects, conversations and the other
// message kinds join this interface later.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// A text message of a one-to-one chat.
struct QuaroChatTextMessage {
  std::string messageId;
  std::string from;
  std::string to;
  std::string text;
  int64_t timestamp = 0;  // ms since 1970

  friend bool operator==(const QuaroChatTextMessage&, const QuaroChatTextMessage&) = default;
};

// Receives the messages that arrive for the logged-in user; every event does nothing by default.
class QuaroChatTextMessageDelegate {
 public:
  virtual ~QuaroChatTextMessageDelegate() = default;
  // |messages| arrived, oldest first.
  virtual void textMessagesDidReceive(const std::vector<QuaroChatTextMessage>& messages) { (void)messages; }
};

class IQuaroChatManager {
 public:
  virtual ~IQuaroChatManager() = default;

  // Registers |delegate| (held weakly), called through |executor| or the callback executor.
  virtual void addDelegate(const std::weak_ptr<QuaroChatTextMessageDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatTextMessageDelegate* delegate) = 0;
  // Sends |text| from the logged-in user to the user |to|; the completion gets the message once
  // the server took it, or the error (201 "Not login" while logged out).
  virtual void sendTextMessage(const std::string& to, const std::string& text,
                               std::function<void(QuaroChatResult<QuaroChatTextMessage>)> completion) = 0;
};

}  // namespace quarochat
