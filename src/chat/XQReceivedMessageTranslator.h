#pragma once
// Turns a received chat-protocol message into a data-model message with its bodies: sender,
// receiver, direction and conversation, time stamps, flags of the routing meta and of the body
// meta, extension attributes, chat-thread data and reactions. The chat manager's receive path,
// its history and replaced-content handling and the combined-message unpacking use one. It
// keeps no state of its own beyond the services it reads, so any thread may call it.
#include <memory>
#include <string>

#include "protocol/Message.h"
#include "protocol/MessageBodyContent.h"
#include "src/message/XQMessage.h"
#include "src/message/XQMessageBody.h"
#include "src/message/XQTextMessageBody.h"

namespace tenvik {

class XQConfigManager;
class XQDatabase;
class XQMessageLocalPathInterface;
class XQMessageRoute;

class XQReceivedMessageTranslator {
 public:
  // A translator reading the logged-in user, this device's resource and the chat options of
  // |configManager|; storeThreadOverview stores in |database| (none when null); |localPaths| (not
  // owned, may be null) places the attachments.
  XQReceivedMessageTranslator(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQDatabase> database,
                              XQMessageLocalPathInterface* localPaths);
  XQReceivedMessageTranslator(const XQReceivedMessageTranslator&) = delete;
  XQReceivedMessageTranslator& operator=(const XQReceivedMessageTranslator&) = delete;

  // The message carried by the received protocol message |message|; null when it carries no
  // chat or edit body, or a content of an unknown type.
  std::shared_ptr<XQMessage> translateMessage(const protocol::Message* message) const;
  // The same for a protocol message that is not read again: its texts move into the message
  // made (|message| keeps empty texts), so a long text is not held twice while it is stored.
  std::shared_ptr<XQMessage> takeMessage(protocol::Message* message) const;

  // Whether the routing meta text |meta| leaves the message online (true unless it holds an
  // integer "is_online" of 0).
  static bool getOnlineStateByMeta(const std::string& meta);
  // Whether the routing meta text |meta| says the server replaced the content ("callback_replace"
  // is the integer 1).
  static bool getContentReplacedByMeta(const std::string& meta);
  // Stores the last message of the thread overview of |message|, made by translateMessage from an
  // item whose route is |route|, unless the store holds it already. The sender writes the
  // overview: its last message is stored only as what it can be, a message of a thread of the
  // group or room |message| lies in, and only when the item came through that group or room (the
  // user's other devices and the service are not held to their route). Called for an item once
  // it is taken, after its route is checked, so that an item dropped stores nothing.
  void storeThreadOverview(const XQMessage& message, const XQMessageRoute& route) const;

  // A new combined-messages body read from the received |content|.
  static std::shared_ptr<XQMessageBody> parseCombineMessageFromServer(const protocol::MessageBodyContent* content);
  // A new text body read from the JSON text |json| the server sends for a replaced message
  // ("msg", "edit_msg", "translations" or "targetLanguages"); empty when |json| is not an object.
  static std::shared_ptr<XQTextMessageBody> decodeBody(const std::string& json);
  // Whether |item| names in its body a sender that the server's routing does not bear out: the
  // body is written by the sending client, the meta's sender by the server: the user it was
  // routed from, or under a group's or room's own name the member the server stamped as its
  // resource (XQMessageRoute::routedUser). A message from another device of |loginName| comes
  // from the user himself; an empty sender on either side (a group's own item) proves nothing.
  // |groupDomain| is the deployment's group domain.
  static bool bodySenderDisagrees(const protocol::Message& item, const std::string& loginName,
                                  const std::string& groupDomain);

 private:
  // translateMessage, moving the texts out of |message| when |takeTexts|.
  std::shared_ptr<XQMessage> translate(const protocol::Message* message, bool takeTexts) const;
  // A text body of |text| with the translations and edit record of |bodyMeta|.
  static std::shared_ptr<XQTextMessageBody> makeTextBody(std::string text, const std::string& bodyMeta);
  // The body made of |content| for a meta of route type |routeType|, or null for an unknown type.
  static std::shared_ptr<XQMessageBody> makeBody(const protocol::MessageBodyContent& content,
                                                 const std::string& bodyMeta, int routeType);
  // Applies the "thread" and "thread_overview" members of the body meta |bodyMeta| to |message|.
  void applyThreadMeta(XQMessage& message, const std::string& bodyMeta) const;

  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQDatabase> mDatabase;
  XQMessageLocalPathInterface* mLocalPaths;
};

// Fills the translations (text bodies) and the edit record of |body| from the body meta text
// |meta|; a text that is not a JSON object changes nothing.
void parseMeta(XQMessageBody* body, const std::string& meta);

}  // namespace tenvik
