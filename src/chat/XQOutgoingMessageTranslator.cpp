/*
 * Converts an outgoing message into the protocol's form and places the result in the protocol
 * message it is given. translateMessage fills in a missing sender, picks the body type and turns
 * each message body into a content through makeContent. It then settles the route, adds
 * translations and the thread mark as JSON meta, and appends the attributes as extensions. The
 * finished body is handed over last, so its contents, meta and extensions must be in place before
 * that. Kinds the protocol does not carry are left out without an error.
 */
#include "src/chat/XQOutgoingMessageTranslator.h"

#include <rapidjson/document.h>

#include <map>
#include <utility>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonString.h"
#include "foundation/XQLog.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"
#include "protocol/MessageBodyContent.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"

namespace tenvik {
namespace {

using protocol::KeyValue;
using protocol::MessageBody;
using protocol::MessageBodyContent;

// The fields shared by the contents that refer to an uploaded file. The length is narrowed to 32
// bits, so it is exact only below 4 GiB.
void fillFileContent(MessageBodyContent& content, const XQFileMessageBody& body) {
  content.setDisplayName(body.displayName());
  content.setRemotePath(body.remotePath());
  content.setSecretKey(body.secretKey());
  content.setFileLength(static_cast<uint32_t>(body.fileLength()));
}

// The protocol content of |body|; null for a body kind the protocol does not carry.
std::unique_ptr<MessageBodyContent> makeContent(const XQMessageBody& body, bool& onlineOnly) {
  // Each cast below relies on type() naming the real class of the body, since nothing checks it at
  // run time. onlineOnly is only ever raised here, so one command body is enough to set it for the
  // whole message.
  switch (body.type()) {
    case XQMessageBody::TEXT: {
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::TEXT);
      content->setText(static_cast<const XQTextMessageBody&>(body).text());
      return content;
    }
    case XQMessageBody::IMAGE: {
      const auto& image = static_cast<const XQImageMessageBody&>(body);
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::IMAGE);
      fillFileContent(*content, image);
      // An image sends its thumbnail's name and size, while a video sends its thumbnail's remote
      // path and key.
      content->setThumbnailDisplayName(image.thumbnailDisplayName());
      content->setThumbnailSize({image.thumbnailSize().width, image.thumbnailSize().height});
      content->setSize({image.size().width, image.size().height});
      return content;
    }
    case XQMessageBody::VIDEO: {
      const auto& video = static_cast<const XQVideoMessageBody&>(body);
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::VIDEO);
      fillFileContent(*content, video);
      content->setThumbnailRemotePath(video.thumbnailRemotePath());
      content->setThumbnailSecretKey(video.thumbnailSecretKey());
      content->setDuration(static_cast<uint32_t>(video.duration()));
      content->setSize({video.size().width, video.size().height});
      return content;
    }
    case XQMessageBody::LOCATION: {
      const auto& location = static_cast<const XQLocationMessageBody&>(body);
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::LOCATION);
      content->setLatitude(location.latitude());
      content->setLongitude(location.longitude());
      content->setAddress(location.address());
      content->setBuildingName(location.buildingName());
      return content;
    }
    case XQMessageBody::VOICE: {
      const auto& voice = static_cast<const XQVoiceMessageBody&>(body);
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::VOICE);
      fillFileContent(*content, voice);
      content->setDuration(static_cast<uint32_t>(voice.duration()));
      return content;
    }
    case XQMessageBody::FILE: {
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::FILE);
      fillFileContent(*content, static_cast<const XQFileMessageBody&>(body));
      return content;
    }
    case XQMessageBody::COMMAND: {
      const auto& command = static_cast<const XQCmdMessageBody&>(body);
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::COMMAND);
      content->setAction(command.action());
      // The loop runs over a copy of the parameters, so a change made to them meanwhile does not
      // disturb it.
      for (const auto& [key, value] : command.params().copy()) {
        content->addCommandParam(std::make_unique<KeyValue>(key, value));
      }
      if (command.isDeliverOnlineOnly()) onlineOnly = true;
      return content;
    }
    case XQMessageBody::CUSTOM: {
      const auto& custom = static_cast<const XQCustomMessageBody&>(body);
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::CUSTOM);
      content->setEvent(custom.event());
      for (const auto& [key, value] : custom.exts().copy()) {
        content->addCustomExt(std::make_unique<KeyValue>(key, value));
      }
      return content;
    }
    case XQMessageBody::COMBINE: {
      const auto& combine = static_cast<const XQCombineMessageBody&>(body);
      // A combined message travels as a text content with a subtype, and its text is the
      // compatible text. A receiver that looks at the type alone therefore still finds something
      // to read.
      auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::TEXT);
      content->setSubType(MessageBodyContent::SUB_COMBINE);
      content->setTitle(combine.title());
      content->setSummary(combine.summary());
      content->setText(combine.compatibleText());
      content->setCombineLevel(static_cast<uint16_t>(combine.nestedLevel()));
      fillFileContent(*content, combine);
      return content;
    }
    default:
      return nullptr;
  }
}

// The body extension of the attribute |key| = |value|; null for the kinds the protocol does not
// carry (char, unsigned char, short, unsigned short, unsigned 64-bit, string list). |value| is a
// copy, so its type and text belong together even while the message's own object changes.
std::unique_ptr<KeyValue> makeExtension(const std::string& key, const XQAttributeValue value) {
  // The type asked of value() also selects the KeyValue constructor, so it has to agree with the
  // type code of its case.
  switch (value.typeCode()) {
    case XQAttributeValue::BOOL:
      return std::make_unique<KeyValue>(key, value.value<bool>());
    case XQAttributeValue::INT:
      return std::make_unique<KeyValue>(key, value.value<int>());
    case XQAttributeValue::UINT:
      return std::make_unique<KeyValue>(key, value.value<unsigned int>());
    case XQAttributeValue::INT64:
      return std::make_unique<KeyValue>(key, value.value<long long>());
    case XQAttributeValue::FLOAT:
      return std::make_unique<KeyValue>(key, value.value<float>());
    case XQAttributeValue::DOUBLE:
      return std::make_unique<KeyValue>(key, value.value<double>());
    case XQAttributeValue::STRING:
      return std::make_unique<KeyValue>(key, value.text());
    case XQAttributeValue::JSON_STRING: {
      auto ext = std::make_unique<KeyValue>(key, value.text());
      // The constructor sees ordinary text here. Without this call the JSON would be sent as a
      // plain string.
      ext->setValueType(KeyValue::JSON_STRING);
      return ext;
    }
    default:
      return nullptr;
  }
}

// A chat type that is neither group nor chat room, one-to-one included, becomes CHAT.
MessageBody::Type bodyTypeOf(XQMessage::XQChatType chatType) {
  switch (chatType) {
    case XQMessage::GROUP:
      return MessageBody::GROUPCHAT;
    case XQMessage::CHATROOM:
      return MessageBody::CHATROOM;
    default:
      return MessageBody::CHAT;
  }
}

}  // namespace

XQOutgoingMessageTranslator::XQOutgoingMessageTranslator(std::shared_ptr<XQConfigManager> configManager)
    : mConfigManager(std::move(configManager)) {}

void XQOutgoingMessageTranslator::translateMessage(XQMessage& message, protocol::Message& protocolMessage,
                                                   const std::string& /*unused*/, bool edit) const {
  const XQMessage::BodyList bodies = message.bodies();
  // A message without bodies is left as it is, and so is the protocol message: no sender, route or
  // body is set.
  if (bodies.empty()) return;
  const MessageBody::Type type = bodyTypeOf(message.chatType());
  // The login name is written into the caller's own message, which is why it is taken by non-const
  // reference. It has to happen before the address is built from it below.
  if (message.from().empty() && mConfigManager) {
    message.setFrom(static_cast<const XQConfigManager&>(*mConfigManager).userName());
  }
  if (message.isDeliverOnlineOnly()) protocolMessage.setRouteType(protocol::Meta::ROUTE_ONLINE);

  const protocol::JID from(message.from());
  const protocol::JID to(message.to());
  std::unique_ptr<MessageBody> body;
  // An edit is sent as such only when the first body names its operator, otherwise the message
  // goes out with its ordinary type. The edit body carries the id of protocolMessage, so the
  // caller must have set that id before.
  if (edit && bodies.front() && !bodies.front()->operatorId().empty()) {
    body = std::make_unique<MessageBody>(MessageBody::EDIT, from, to, protocolMessage.messageId());
  } else {
    body = std::make_unique<MessageBody>(type, from, to, nullptr);
  }
  if (message.isNeedGroupAck()) body->setIsNeedGroupAck(true);

  // Gathered over all the bodies and applied after the loop, because the route belongs to the
  // whole message and not to one content.
  bool onlineOnly = false;
  for (const std::shared_ptr<XQMessageBody>& messageBody : bodies) {
    if (!messageBody) continue;
    // A body kind without a protocol content is skipped and the others still go out, so the body
    // can end up with fewer contents than the message has bodies.
    if (std::unique_ptr<MessageBodyContent> content = makeContent(*messageBody, onlineOnly)) {
      body->addContent(std::move(content));
    }
  }
  if (onlineOnly) protocolMessage.setRouteType(protocol::Meta::ROUTE_ONLINE);
  // The route is set up to three times and the last call decides. A command to be delivered online
  // only that also has a receiver list ends as ROUTE_DIRECT.
  if (const std::vector<std::string> receivers = message.receiverList(); !receivers.empty()) {
    protocolMessage.setReceiverList(receivers);
    protocolMessage.setRouteType(protocol::Meta::ROUTE_DIRECT);
  }
  // With skip false the translations of the text bodies are collected too.
  setMessageMeta(&message, body.get(), false);
  for (const auto& [key, value] : message.ext()) {
    // Attributes with a null value, or of a kind makeExtension answers with null, are dropped and
    // the rest are still sent.
    if (!value) continue;
    if (std::unique_ptr<KeyValue> ext = makeExtension(key, *value)) body->addExt(std::move(ext));
  }
  // Ownership passes to the protocol message here, and body is empty afterwards.
  protocolMessage.setMessageBody(std::move(body));
}

void XQOutgoingMessageTranslator::setMessageMeta(const XQMessage* message, protocol::MessageBody* body, bool skip) {
  if (message == nullptr || body == nullptr) return;
  std::vector<std::map<std::string, std::string>> translations;
  // skip leaves out the translations only. The thread mark below is written either way.
  if (!skip) {
    for (const std::shared_ptr<XQMessageBody>& messageBody : message->bodies()) {
      if (messageBody && messageBody->type() == XQMessageBody::TEXT) {
        std::map<std::string, std::string> map = static_cast<XQTextMessageBody&>(*messageBody).getTranslations();
        if (!map.empty()) translations.push_back(std::move(map));
      }
    }
  }
  const bool thread = message->isThread();
  // With nothing to add, the meta the body already has stays untouched and is not even parsed.
  if (translations.empty() && !thread) return;

  rapidjson::Document meta;
  const std::string present = body->meta();
  if (present.empty()) {
    meta.SetObject();
  } else {
    // Meta already present is parsed so that its members survive the rewrite. If it is not a JSON
    // object, the function logs and returns, and neither translations nor the thread mark are
    // added.
    XQJsonReader::Document parsed;
    if (!XQJsonReader::parse(present, parsed) || !parsed.root().IsObject()) {
      XQLog::error() << "translateMessage error:body meta parse error";
      return;
    }
    // The values are copied into meta's own allocator, since parsed ends with this block while
    // meta is written later.
    meta.CopyFrom(parsed.root(), meta.GetAllocator());
  }
  auto& allocator = meta.GetAllocator();
  for (const std::map<std::string, std::string>& map : translations) {
    rapidjson::Value array(rapidjson::kArrayType);
    // The map {en: "hi", fr: "salut"} becomes
    // [{"code":"en","text":"hi"},{"code":"fr","text":"salut"}], in the order of the codes.
    for (const auto& [code, text] : map) {
      rapidjson::Value entry(rapidjson::kObjectType);
      // Passing the allocator makes rapidjson copy the characters. Without it the value would only
      // point into translations.
      entry.AddMember("code", rapidjson::Value(code.data(), static_cast<rapidjson::SizeType>(code.size()), allocator),
                      allocator);
      entry.AddMember("text", rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator),
                      allocator);
      // PushBack moves the entry into the array and leaves it null, so each round builds a new
      // one.
      array.PushBack(entry, allocator);
    }
    // StringRef keeps a pointer and copies nothing, which is fine for a key that is a constant.
    // The array is moved in as well.
    meta.AddMember(rapidjson::StringRef(ATTR_TRANSLATIONS), array, allocator);
  }
  if (thread) {
    // The thread mark is an empty object. Neither the thread's id nor its parent is written into
    // it here.
    meta.AddMember(rapidjson::StringRef(ATTR_THREAD), rapidjson::Value(rapidjson::kObjectType), allocator);
  }
  const std::string text = XQJsonReader::write(meta);
  XQLog::debug() << "meta: " << text;
  // This replaces the whole meta, which loses nothing because the earlier members were copied in
  // above.
  body->setMeta(text);
}

}  // namespace tenvik
