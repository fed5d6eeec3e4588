#pragma once
// What the message JSON reader (XQMessageEncoder) reads of the configuration manager: the
// switch for replaced message contents, who is logged in and where a conversation's
// attachments are kept. The network runtime's configuration manager implements it.
#include <string>

namespace tenvik {

class XQMessageConfigInterface {
 public:
  virtual ~XQMessageConfigInterface() = default;

  // Whether the chat options use replaced message contents (off unless the application set
  // useReplacedMessageContents at start-up).
  virtual bool useReplacedMessageContents() const = 0;
  // The logged-in user's name; empty before a login.
  virtual std::string userName() const = 0;
  // The name of the user who logged in, as the login information records it.
  virtual std::string loginUser() const = 0;
  // The folder that keeps the attachments of the conversation |conversationId| of |user|, made
  // when missing (the configuration manager's path utility).
  virtual std::string userAttachmentsPathForConversation(const std::string& user,
                                                         const std::string& conversationId) const = 0;
};

}  // namespace tenvik
