#pragma once
// What the combined-message operations call of the chat manager: the look-up of a stored or
// in-flight message, the login check and the attachment download. The chat manager implements
// it; tests give their own.
#include <memory>
#include <string>

#include "foundation/XQError.h"
#include "src/message/XQMessage.h"

namespace tenvik {

class XQCombineMessageChatManagerInterface {
 public:
  virtual ~XQCombineMessageChatManagerInterface() = default;

  // The message |messageId| from the messages being sent or the local store; null when unknown.
  virtual std::shared_ptr<XQMessage> getMessage(const std::string& messageId) = 0;
  // Whether a session is logged in and |userName|, lower-cased, is its user.
  virtual bool isLoginUser(const std::string& userName) = 0;
  // Downloads the attachments of |message| (its thumbnails with |thumbnail|) to their local
  // paths, blocking; |notify| tells the callback and listeners; |error| (may be null) gets the
  // outcome.
  virtual void downloadAttachments(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                   const std::shared_ptr<XQError>& error) = 0;
};

}  // namespace tenvik
