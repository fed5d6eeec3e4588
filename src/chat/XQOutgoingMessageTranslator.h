#pragma once
// Fills the chat-protocol message that carries an outgoing data-model message: the route of the
// meta, one protocol body with sender and receiver, one content per message body, the extension
// attributes and the body meta (translations, chat-thread mark). The chat manager's send,
// modification, recall, combined-message and history-pull paths use one. It reads the message
// and writes only the protocol objects (and an empty sender, which becomes the logged-in user).
#include <memory>
#include <string>

#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "src/message/XQMessage.h"

namespace tenvik {

class XQConfigManager;

class XQOutgoingMessageTranslator {
 public:
  // A translator that reads the logged-in user of |configManager| (may be null: no user).
  explicit XQOutgoingMessageTranslator(std::shared_ptr<XQConfigManager> configManager);
  XQOutgoingMessageTranslator(const XQOutgoingMessageTranslator&) = delete;
  XQOutgoingMessageTranslator& operator=(const XQOutgoingMessageTranslator&) = delete;

  // Fills |protocolMessage| with the protocol form of |message|; with |edit| and an edited first
  // body the body becomes an edit of the message whose id |protocolMessage| carries. The text
  // argument is not read. A message without bodies leaves |protocolMessage| without a body.
  void translateMessage(XQMessage& message, protocol::Message& protocolMessage, const std::string& unused,
                        bool edit) const;

  // Adds to the meta text of |body| the translations of |message|'s text bodies (unless |skip|)
  // and the chat-thread mark; nothing for a null argument, with nothing to add, or when the
  // present meta text is not a JSON object.
  static void setMessageMeta(const XQMessage* message, protocol::MessageBody* body, bool skip);

 private:
  std::shared_ptr<XQConfigManager> mConfigManager;
};

}  // namespace tenvik
