/*
 * Turns a received protocol message into a data-model message, or into null when it is not
 * accepted. Both public entry points run through translate, which checks the body type and sender,
 * picks the sending or receiving form, converts the contents one by one and then lays extensions,
 * thread data, conversation id, reactions and acknowledgements over the result. Two JSON texts
 * feed it: the routing meta of the message gives the online and replaced marks, the body meta
 * gives translations, edits, thread data and reactions. Storing the last message of a thread
 * overview is a separate step that works on the finished message and its route.
 */
#include "src/chat/XQReceivedMessageTranslator.h"

#include <map>
#include <utility>
#include <vector>

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonString.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/KeyValue.h"
#include "src/chat/XQMessageLocalPathInterface.h"
#include "src/chat/XQMessageRoute.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace {

using rapidjson::Value;
using protocol::KeyValue;
using protocol::MessageBody;
using protocol::MessageBodyContent;

// These spellings are matched against received data, so the mixed styles must stay as they are.
// is_online is read from the routing meta, isDelivered and isRead from the body meta; edit_time,
// operator and count sit inside the edit_msg object, code and text inside each translation.
// import_msg is the key of a message extension and no JSON member.
constexpr char kIsOnline[] = "is_online";
constexpr char kIsDelivered[] = "isDelivered";
constexpr char kIsRead[] = "isRead";
constexpr char kEditMsg[] = "edit_msg";
constexpr char kEditTime[] = "edit_time";
constexpr char kOperator[] = "operator";
constexpr char kCount[] = "count";
constexpr char kCode[] = "code";
constexpr char kText[] = "text";
constexpr char kImportMsg[] = "import_msg";

// Both tests are needed: a negative number is only Int64, and a number above the signed maximum is
// only Uint64. A value written as 1.0 is a double and passes neither.
bool isInteger(const Value& value) { return value.IsInt64() || value.IsUint64(); }

// Whether the integer |value| is not zero, whatever its width.
bool integerIsNonZero(const Value& value) {
  // Expects a value that isInteger accepted. The unsigned form goes first because GetInt64 must
  // not be asked for a number above the signed maximum; -1 takes the second branch and counts as
  // not zero.
  return value.IsUint64() ? value.GetUint64() != 0 : value.GetInt64() != 0;
}

// The (code, text) pairs of a "translations" array: every object element whose "code" and "text"
// are strings; a later pair of one code replaces the text while the list keeps the code twice.
void readTranslations(const Value& array, std::vector<std::string>& codes,
                      std::map<std::string, std::string>& translations) {
  for (const Value& element : array.GetArray()) {
    std::string code;
    std::string text;
    // Nothing is recorded until both strings were read, so an element with a code but no text is
    // dropped whole and the code list never names a language that the map lacks.
    if (element.IsObject() && XQJsonReader::getString(element, kCode, code) &&
        XQJsonReader::getString(element, kText, text)) {
      codes.push_back(code);
      translations[code] = std::move(text);
    }
  }
}

// The (key, text) pairs of the string-typed entries of |list|, in order.
XQVector<std::pair<std::string, std::string>> stringPairs(const std::vector<std::unique_ptr<KeyValue>>& list) {
  XQVector<std::pair<std::string, std::string>> pairs;
  for (const std::unique_ptr<KeyValue>& entry : list) {
    // The type is tested before the value is read as a string; null entries and other value types
    // are left out, so the result can be shorter than the list.
    if (entry && entry->valueType() == KeyValue::STRING) {
      pairs.push_back({entry->key(), entry->value<std::string>()});
    }
  }
  return pairs;
}

// Holds what the image, video, voice, file and combined bodies share. Thumbnails, sizes and
// durations differ by kind and are left to the caller.
void fillFileBody(XQFileMessageBody& body, const MessageBodyContent& content) {
  body.setDisplayName(content.displayName());
  body.setRemotePath(content.remotePath());
  body.setSecretKey(content.secretKey());
  body.setFileLength(content.fileLength());
}

// Sets the extension attribute of |message| that the body extension |ext| carries; value types
// outside 1 to 8 are skipped.
void applyExtension(XQMessage& message, const KeyValue& ext) {
  const std::string& key = ext.key();
  // The type read must go with the tag of its case, and it also decides the type the attribute is
  // set with. JSON text is wrapped in XQJsonString so that it does not arrive as a plain string.
  switch (ext.valueType()) {
    case KeyValue::BOOL:
      message.setAttribute(key, ext.value<bool>());
      break;
    case KeyValue::INT:
      message.setAttribute(key, ext.value<int>());
      break;
    case KeyValue::UINT:
      message.setAttribute(key, ext.value<unsigned int>());
      break;
    case KeyValue::LLINT:
      message.setAttribute(key, ext.value<long long>());
      break;
    case KeyValue::FLOAT:
      message.setAttribute(key, ext.value<float>());
      break;
    case KeyValue::DOUBLE:
      message.setAttribute(key, ext.value<double>());
      break;
    case KeyValue::STRING:
      message.setAttribute(key, ext.value<std::string>());
      break;
    case KeyValue::JSON_STRING:
      message.setAttribute(key, XQJsonString(ext.value<std::string>()));
      break;
    default:
      break;
  }
}

// The chat type of a message body of type |bodyType| (1 to 3: the body type minus 1). An edit
// (8) has no chat type of its own; its message is only the carrier of the new body and reads as
// a single chat.
XQMessage::XQChatType chatTypeOf(int bodyType) {
  switch (bodyType) {
    case MessageBody::GROUPCHAT:
      return XQMessage::GROUP;
    case MessageBody::CHATROOM:
      return XQMessage::CHATROOM;
    default:
      return XQMessage::SINGLE;
  }
}

}  // namespace

// Each of the three may be null and is tested before it is dereferenced here: without a config
// manager the user name, group domain and options count as absent, without a database no overview
// message is stored, and without localPaths the local path step is skipped.
XQReceivedMessageTranslator::XQReceivedMessageTranslator(std::shared_ptr<XQConfigManager> configManager,
                                                         std::shared_ptr<XQDatabase> database,
                                                         XQMessageLocalPathInterface* localPaths)
    : mConfigManager(std::move(configManager)), mDatabase(std::move(database)), mLocalPaths(localPaths) {}

// Copies the texts, so the protocol message can still be read or translated again afterwards.
std::shared_ptr<XQMessage> XQReceivedMessageTranslator::translateMessage(const protocol::Message* message) const {
  return translate(message, false);
}

// Takes plain texts out of the protocol message instead of copying them. Treat its text contents
// as spent after this call, even when the result is null, because a later content may fail after
// an earlier text was taken.
std::shared_ptr<XQMessage> XQReceivedMessageTranslator::takeMessage(protocol::Message* message) const {
  return translate(message, true);
}

// Order matters in here: the sender is judged before anything is built, empty names are completed
// before the conversation id is derived from them, and the local path step runs once that id is
// set. A null return at any point discards what was built so far.
std::shared_ptr<XQMessage> XQReceivedMessageTranslator::translate(const protocol::Message* message,
                                                                  bool takeTexts) const {
  const MessageBody* body = message != nullptr ? message->messageBody() : nullptr;
  // The value -1 stands for a missing message or body, so the one test below covers those as well
  // as unsupported types; past it both pointers can be used freely.
  const int bodyType = body != nullptr ? body->type() : -1;
  if (bodyType != MessageBody::CHAT && bodyType != MessageBody::GROUPCHAT && bodyType != MessageBody::CHATROOM &&
      bodyType != MessageBody::EDIT) {
    XQLog::error() << "translateMessage: body is null.";
    return nullptr;
  }
  const protocol::JID metaFrom = message->from();
  const protocol::JID bodyFrom = body->from();
  const protocol::JID bodyTo = body->to();
  const std::string metaId = std::to_string(message->messageId());
  const XQMessage::XQChatType chatType = chatTypeOf(bodyType);
  const std::string loginName =
      mConfigManager ? static_cast<const XQConfigManager&>(*mConfigManager).userName() : std::string();
  const std::shared_ptr<XQChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;

  const std::string groupDomain = mConfigManager ? mConfigManager->groupDomain() : std::string();
  if (bodyType != MessageBody::EDIT && bodySenderDisagrees(*message, loginName, groupDomain)) {
    XQLog::error() << "translateMessage: the body's sender " << bodyFrom.userName() << " is not the sender "
                   << metaFrom.userName() << "/" << metaFrom.clientResource() << ", msgId: " << metaId;
    return nullptr;
  }
  // The name in the body comes first and the routed name is only a stand-by. This local value
  // decides the direction of the message; an empty sender in the message itself is filled in
  // further down.
  std::string sender = bodyFrom.userName();
  if (sender.empty()) sender = metaFrom.userName();
  // A message is the user's own only when it comes from one of his devices: as himself, or
  // through a group or room under his name. An item without a routed sender never crossed the
  // server (a record of a combined-message file): nothing to judge.
  if (bodyType != MessageBody::EDIT && !loginName.empty() && !metaFrom.userName().empty() &&
      XQStringUtil::lowercaseString(sender) == loginName) {
    const bool own = XQMessageRoute::routedUser(metaFrom, groupDomain) == XQStringUtil::lowercaseString(loginName);
    if (!own) {
      XQLog::error() << "translateMessage: a message of the user routed from " << metaFrom.userName() << "/"
                     << metaFrom.clientResource() << " not taken, msgId: " << metaId;
      return nullptr;
    }
  }

  std::shared_ptr<XQMessage> result;
  std::string selfConversationId;  // set for a message the user sent himself from another device
  if (XQStringUtil::lowercaseString(sender) == loginName) {
    const std::string resource = metaFrom.clientResource();
    const std::string receiver = XQStringUtil::lowercaseString(bodyTo.userName());
    const std::string ownResource = mConfigManager ? mConfigManager->clientResource() : std::string();
    // A note to oneself from another device is treated as received. With user "alice" on resource
    // "desk", a message from alice to alice sent by "phone" gets the conversation "alice/phone";
    // with an empty resource, or with "desk" itself, it becomes an ordinary sent message.
    if (sender == receiver && !resource.empty() && resource != ownResource) {
      selfConversationId = sender + "/" + resource;
    } else {
      // The sending factory is given no id, so the server's id has to be set right after it; the
      // receiving factory takes the id as an argument.
      result = XQMessage::createSendMessage(bodyFrom.userName(), bodyTo.userName(), nullptr, chatType);
      result->setMsgId(metaId);
    }
  }
  // Reached with no result by messages of other people and by the user's notes to himself from
  // another device.
  if (!result) {
    result = XQMessage::createReceiveMessage(bodyFrom.userName(), bodyTo.userName(), nullptr, chatType, metaId);
  }

  // An edit keeps the times its factory gave it, since it only carries a new body. For other
  // messages the timestamp comes from the protocol message, while the local time is the moment of
  // translation.
  if (bodyType != MessageBody::EDIT) {
    result->setTimestamp(static_cast<int64_t>(message->timestamp()));
    result->setLocalTime(XQTimeUtil::intTimestamp());
  }
  const std::string& routingMeta = message->meta();
  result->setMessageOnlineState(getOnlineStateByMeta(routingMeta));
  // The option is tested first, so the meta is not parsed for this mark when the option is off.
  if (options && options->useReplacedMessageContents && getContentReplacedByMeta(routingMeta)) {
    XQLog::info() << "message:" << result->msgId() << "  callback_replace:1";
    result->setContentReplaced(true);
  }
  const int routeType = message->routeType();
  result->setDeliverOnlineOnly(routeType == protocol::Meta::ROUTE_ONLINE);

  const std::string bodyMeta = body->meta();
  for (const std::unique_ptr<MessageBodyContent>& content : body->contents()) {
    std::shared_ptr<XQMessageBody> made;
    // The contents are reached through unique_ptr, which does not pass on const, so a text can be
    // taken even though the message is a const pointer here. Combined messages in text form are
    // excluded because their text is only one field of a combined body.
    if (takeTexts && content && content->type() == MessageBodyContent::TEXT &&
        content->subType() != MessageBodyContent::SUB_COMBINE) {
      made = makeTextBody(content->takeText(), bodyMeta);
    } else if (content) {
      made = makeBody(*content, bodyMeta, routeType);
    }
    // One null content or one unknown content type rejects the whole message, so callers do not
    // get a message with some of its bodies left out.
    if (!made) {
      XQLog::error() << "translateMessage: body is null, msgId: " << result->msgId();
      return nullptr;
    }
    result->addBody(made);
  }
  for (const std::unique_ptr<KeyValue>& ext : body->exts()) {
    if (ext) applyExtension(*result, *ext);
  }
  if (!bodyMeta.empty()) applyThreadMeta(*result, bodyMeta);

  // Must come before the conversation id is chosen. With user "alice", a message from "Bob"
  // without a receiver gets alice as receiver, is then seen as addressed to the user, and lands in
  // conversation "bob".
  if (result->from().empty()) result->setFrom(metaFrom.userName());
  if (result->to().empty() && mConfigManager) result->setTo(mConfigManager->userName());
  result->setStatus(XQMessage::SUCCEEDED);
  // Conversation ids are kept in ASCII lower case, the form of the conversation objects and of
  // the store's rows: a server that writes a name as "Carol" still files the message under "carol".
  if (!selfConversationId.empty()) {
    result->setConversationId(XQStringUtil::lowercaseString(selfConversationId));
  } else {
    // The conversation is named after the other side: the sender when the message is addressed to
    // the user, otherwise the receiver. A message from bob to group "123" therefore belongs to
    // "123".
    const bool toUser = XQStringUtil::lowercaseString(result->to()) == loginName;
    result->setConversationId(XQStringUtil::lowercaseString(toUser ? result->from() : result->to()));
  }
  result->setIsNeedGroupAck(body->isNeedGroupAck());
  // At this point the bodies, attributes, names, status and conversation id are set, but
  // reactions, acknowledgements, priority and the broadcast mark are not.
  if (mLocalPaths != nullptr) mLocalPaths->updateMessageLocalPath(result);

  XQJsonReader::Document document;
  // A missing or unreadable body meta is no failure at this point; the message is returned without
  // reactions and acknowledgement marks.
  if (!bodyMeta.empty() && XQJsonReader::parse(bodyMeta, document) && document.root().IsObject()) {
    const Value& root = document.root();
    if (const Value* reactions = XQJsonReader::member(root, ATTR_REACTION); reactions && reactions->IsArray()) {
      result->setReactionList(XQMessageEncoder::decodeReactionListFromJson(*reactions));
    }
    // Acknowledgements are taken over for single chats only, and only from a literal JSON true; 1
    // or "true" is ignored. Nothing is ever reset to false here.
    if (result->chatType() == XQMessage::SINGLE) {
      const Value* delivered = XQJsonReader::member(root, kIsDelivered);
      if (delivered != nullptr && delivered->IsTrue()) result->setIsDeliverAcked(true);
      const Value* read = XQJsonReader::member(root, kIsRead);
      if (read != nullptr && read->IsTrue()) result->setIsReadAcked(true);
    }
  }

  // These are the extensions of the message itself, not those of the body, which became attributes
  // above. Each key counts only with its expected value type. The import mark is obeyed only when
  // the option is on, and its value is passed on, so false marks the message as unread.
  const bool importedAsRead = options && options->regardImportMessagesAsRead;
  for (const std::unique_ptr<KeyValue>& ext : message->exts()) {
    if (!ext) continue;
    if (ext->key() == ATTR_MESSAGE_PRIORITY && ext->valueType() == KeyValue::INT) {
      result->setPriority(ext->value<int>());
    } else if (importedAsRead && ext->key() == kImportMsg && ext->valueType() == KeyValue::BOOL) {
      XQLog::debug() << "imported message, set it to readed";
      result->setIsRead(ext->value<bool>());
    } else if (ext->key() == ATTR_MESSAGE_BROADCAST && ext->valueType() == KeyValue::BOOL) {
      result->setBroadcast(ext->value<bool>());
    }
  }
  return result;
}

// The text is passed by value so that a taken text can be moved all the way into the body, while a
// copied one costs a single copy.
std::shared_ptr<XQTextMessageBody> XQReceivedMessageTranslator::makeTextBody(std::string text,
                                                                          const std::string& bodyMeta) {
  auto body = std::make_shared<XQTextMessageBody>(std::move(text));
  parseMeta(body.get(), bodyMeta);
  return body;
}

// Gives null for a content type without a case, which makes translate reject the message. The body
// meta is applied to text and custom bodies only.
std::shared_ptr<XQMessageBody> XQReceivedMessageTranslator::makeBody(const MessageBodyContent& content,
                                                                     const std::string& bodyMeta, int routeType) {
  switch (content.type()) {
    case MessageBodyContent::TEXT:
      // A combined message can arrive as a text with this subtype or as a content type of its own;
      // both go through the same parser and give the same kind of body.
      if (content.subType() == MessageBodyContent::SUB_COMBINE) return parseCombineMessageFromServer(&content);
      return makeTextBody(content.text(), bodyMeta);
    case MessageBodyContent::IMAGE: {
      auto image = std::make_shared<XQImageMessageBody>();
      fillFileBody(*image, content);
      const MessageBodyContent::Size size = content.size();
      image->setSize({size.width, size.height});
      // Path and key fall back separately to those of the full image. Without a thumbnail path
      // "/a/full" serves as both paths, and a missing thumbnail key is replaced by the image's key
      // even when a thumbnail path was given.
      image->setThumbnailRemotePath(content.thumbnailRemotePath().empty() ? content.remotePath()
                                                                          : content.thumbnailRemotePath());
      image->setThumbnailSecretKey(content.thumbnailSecretKey().empty() ? content.secretKey()
                                                                        : content.thumbnailSecretKey());
      const MessageBodyContent::Size thumbnailSize = content.thumbnailSize();
      image->setThumbnailSize({thumbnailSize.width, thumbnailSize.height});
      image->setThumbnailFileLength(content.thumbnailFileLength());
      image->setThumbnailDisplayName(content.thumbnailDisplayName());
      return image;
    }
    case MessageBodyContent::VIDEO: {
      auto video = std::make_shared<XQVideoMessageBody>();
      fillFileBody(*video, content);
      // There is no fallback as for images: the main path leads to the video file, which could not
      // serve as a picture, so a missing thumbnail stays empty.
      video->setThumbnailRemotePath(content.thumbnailRemotePath());
      video->setThumbnailSecretKey(content.thumbnailSecretKey());
      video->setDuration(static_cast<int>(content.duration()));
      const MessageBodyContent::Size size = content.size();
      video->setSize({size.width, size.height});
      return video;
    }
    case MessageBodyContent::LOCATION:
      return std::make_shared<XQLocationMessageBody>(content.latitude(), content.longitude(), content.address(),
                                                     content.buildingName());
    case MessageBodyContent::VOICE: {
      auto voice = std::make_shared<XQVoiceMessageBody>();
      fillFileBody(*voice, content);
      voice->setDuration(static_cast<int>(content.duration()));
      return voice;
    }
    case MessageBodyContent::FILE: {
      auto file = std::make_shared<XQFileMessageBody>(XQMessageBody::FILE);
      fillFileBody(*file, content);
      return file;
    }
    case MessageBodyContent::COMMAND: {
      auto command = std::make_shared<XQCmdMessageBody>(content.action());
      command->setParams(stringPairs(content.commandParams()));
      // Uses the same route type that sets the online-only mark of the message, so the command
      // body and its message agree.
      command->setIsDeliverOnlineOnly(routeType == protocol::Meta::ROUTE_ONLINE);
      return command;
    }
    case MessageBodyContent::CUSTOM: {
      auto custom = std::make_shared<XQCustomMessageBody>(content.event());
      custom->setExts(stringPairs(content.customExts()));
      // Only the edit record can take effect here, because parseMeta reads translations for text
      // bodies alone.
      parseMeta(custom.get(), bodyMeta);
      return custom;
    }
    case MessageBodyContent::COMBINE:
      return parseCombineMessageFromServer(&content);
    default:
      return nullptr;
  }
}

// Tells whether the body names someone other than the routed sender. Routed "bob" with a body from
// "carol" disagrees; "Bob" in the body does not, as both names are compared in lower case. A
// missing body, or an empty name on either side, leaves nothing to compare and gives false.
bool XQReceivedMessageTranslator::bodySenderDisagrees(const protocol::Message& item, const std::string& loginName,
                                                      const std::string& groupDomain) {
  const MessageBody* body = item.messageBody();
  if (body == nullptr) return false;
  // Under a group's own name the routed sender is the member the server stamped, if any.
  const std::string routed = XQMessageRoute::routedUser(item.from(), groupDomain);
  const std::string named = XQStringUtil::lowercaseString(body->from().userName());
  if (routed.empty() || named.empty() || routed == named) return false;
  // A message routed from the logged-in user does not count as a disagreement, whatever name the
  // body carries. Without a logged-in user every difference counts.
  return loginName.empty() || routed != XQStringUtil::lowercaseString(loginName);
}

// The thread mark and the thread overview are independent, and a message may carry both. A meta
// that is no JSON object, or a member of the wrong type, is logged and leaves the message as it
// was.
void XQReceivedMessageTranslator::applyThreadMeta(XQMessage& message, const std::string& bodyMeta) const {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(bodyMeta, document) || !document.root().IsObject()) {
    XQLog::debug() << "messagebody's meta parse error or is not object";
    return;
  }
  const Value& root = document.root();
  if (const Value* thread = XQJsonReader::member(root, ATTR_THREAD)) {
    if (thread->IsObject()) {
      // The object alone makes this a thread message; either parent id may be missing, and each is
      // set only if it could be read, so the shared text variable cannot pass on an old value.
      message.setIsThread(true);
      std::string text;
      if (XQJsonReader::getString(*thread, ATTR_PARENT_ID, text)) message.setMucParentId(text);
      if (XQJsonReader::getString(*thread, ATTR_MSG_PARENT_ID, text)) message.setMsgParentId(text);
    } else {
      XQLog::debug() << "messagebody's meta: thread is not a object";
    }
  }
  if (const Value* overview = XQJsonReader::member(root, ATTR_THREAD_OVERVIEW)) {
    if (overview->IsObject()) {
      // Its last message is stored once the item is taken (storeThreadOverview).
      message.setThreadOverview(
          XQMessageEncoder::decodeThreadOverview(XQJsonReader::write(*overview), mConfigManager));
    } else {
      XQLog::error() << "messagebody's meta: threadOverview is not a object";
    }
  }
}

// Call this with a message that translate has finished, since it relies on the chat type and the
// conversation id. It affects only the database; the overview stays attached to the message even
// when its last message is refused.
void XQReceivedMessageTranslator::storeThreadOverview(const XQMessage& message, const XQMessageRoute& route) const {
  const std::shared_ptr<XQThreadEvent> overview = message.threadOverview();
  const std::shared_ptr<XQMessage> last = overview != nullptr ? overview->lastMessage() : nullptr;
  if (last == nullptr || mDatabase == nullptr) return;
  // The group or room the message lies in; an item of anyone but the user's other devices or the
  // service must have come through it.
  std::string groupId;
  // The group id stays empty for a single chat, and an empty id is refused below, so only groups
  // and rooms can lead to a stored message.
  if (message.chatType() == XQMessage::GROUP || message.chatType() == XQMessage::CHATROOM) {
    groupId = XQStringUtil::lowercaseString(message.conversationId());
  }
  // A trusted route skips this test. Any other must have come through the very group the message
  // lies in: with conversation "123", a route through "456" clears the id.
  if (!route.trusted && !(route.throughGroup && groupId == route.conversation)) groupId.clear();
  // The last message must itself belong to a thread whose parent is this group. For group "123" a
  // parent id of "123" is accepted, while "456" or a message without the thread mark is logged and
  // dropped.
  if (groupId.empty() || !last->isThread() || XQStringUtil::lowercaseString(last->mucParentId()) != groupId) {
    XQLog::error() << "messagebody's meta: thread overview's last message " << last->msgId()
                   << " is no message of a thread of this group, not stored";
    return;
  }
  // A message that is already stored is left untouched, so the same overview can arrive repeatedly
  // without a second insert.
  if (!mDatabase->isMessageAlreadyExist(last->msgId(), last->isThread())) mDatabase->insertMessage(last, true);
}

// Online is the assumption whenever the meta says nothing usable: empty, unparsable, without the
// key, or with a value that is no integer. Only an integer 0 gives false, so {"is_online":0} is
// offline while "0" as a string still reads as online.
bool XQReceivedMessageTranslator::getOnlineStateByMeta(const std::string& meta) {
  if (meta.empty()) return true;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(meta, document)) {
    XQLog::error() << "parse message meta fail ! meta : " << meta;
    return true;
  }
  const Value* online = XQJsonReader::member(document.root(), kIsOnline);
  return online == nullptr || !isInteger(*online) || integerIsNonZero(*online);
}

// The default is the reverse of the online state: only the integer 1 gives true. Other numbers, a
// JSON true and unreadable metas all give false.
bool XQReceivedMessageTranslator::getContentReplacedByMeta(const std::string& meta) {
  if (meta.empty()) return false;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(meta, document) || !document.root().IsObject()) {
    XQLog::error() << "parse message meta fail ! meta : " << meta;
    return false;
  }
  const Value* replaced = XQJsonReader::member(document.root(), ATTR_MESSAGE_REPLACED);
  return replaced != nullptr && replaced->IsInt64() && replaced->GetInt64() == 1;
}

// Does not return null: a null content gives a body with nothing filled in. Title, summary, text
// and level are set only when the content has them, so an empty string or a level of 0 keeps what
// the new body started with.
std::shared_ptr<XQMessageBody> XQReceivedMessageTranslator::parseCombineMessageFromServer(
    const MessageBodyContent* content) {
  auto combine = std::make_shared<XQCombineMessageBody>();
  if (content == nullptr) return combine;
  fillFileBody(*combine, *content);
  if (!content->title().empty()) combine->setTitle(content->title());
  if (!content->summary().empty()) combine->setSummary(content->summary());
  if (!content->text().empty()) combine->setCompatibleText(content->text());
  if (content->combineLevel() != 0) combine->setNestLevel(content->combineLevel());
  return combine;
}

// Rebuilds a text body from its JSON form and does not return null; unreadable JSON gives a body
// with empty text. Each edit field is taken on its own here, so a record with only a count still
// sets the count, whereas parseMeta wants all three.
std::shared_ptr<XQTextMessageBody> XQReceivedMessageTranslator::decodeBody(const std::string& json) {
  auto body = std::make_shared<XQTextMessageBody>("");
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document) || !document.root().IsObject()) return body;
  const Value& root = document.root();
  std::string text;
  if (XQJsonReader::getString(root, ATTR_MSG, text)) body->setText(text);
  if (const Value* edit = XQJsonReader::member(root, kEditMsg); edit != nullptr && edit->IsObject()) {
    uint64_t number = 0;
    if (XQJsonReader::getUint64(*edit, kCount, number)) body->setOperationCount(number);
    if (XQJsonReader::getString(*edit, kOperator, text)) body->setOperatorId(text);
    if (XQJsonReader::getUint64(*edit, kEditTime, number)) body->setOperationTime(number);
  }
  // A translations array takes precedence and supplies the target languages from its codes: one
  // entry with code "en" and text "Hi" gives the target "en" and the translation en to Hi. The
  // separate language list is read only when no such array exists, so even an empty array hides
  // it.
  if (const Value* translations = XQJsonReader::member(root, ATTR_TRANSLATIONS);
      translations != nullptr && translations->IsArray()) {
    std::vector<std::string> codes;
    std::map<std::string, std::string> map;
    readTranslations(*translations, codes, map);
    if (!codes.empty()) body->setTargetLanguages(codes);
    if (!map.empty()) body->setTranslations(map);
  } else if (const Value* targets = XQJsonReader::member(root, ATTR_TARGETLANGUAGES);
             targets != nullptr && targets->IsArray()) {
    std::vector<std::string> codes;
    for (const Value& element : targets->GetArray()) {
      if (element.IsString()) codes.push_back(XQJsonReader::text(element));
    }
    // Set even when the list is empty, unlike the codes taken from translations. Elements that are
    // not strings were skipped.
    body->setTargetLanguages(codes);
  }
  return body;
}

// Changes an existing body in place and leaves it as it was when the meta is no JSON object. Both
// the text and the custom bodies of received messages pass through here.
void parseMeta(XQMessageBody* body, const std::string& meta) {
  if (body == nullptr) return;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(meta, document) || !document.root().IsObject()) {
    XQLog::error() << "XQChatManager static method parseMeta parser error: meta is:" << meta;
    return;
  }
  const Value& root = document.root();
  if (body->type() == XQMessageBody::TEXT) {
    if (const Value* translations = XQJsonReader::member(root, ATTR_TRANSLATIONS);
        translations != nullptr && translations->IsArray()) {
      std::vector<std::string> codes;
      std::map<std::string, std::string> map;
      readTranslations(*translations, codes, map);
      // The type test above is what makes this cast valid, so the two must stay together.
      auto& text = static_cast<XQTextMessageBody&>(*body);
      if (!codes.empty()) text.setTargetLanguages(codes);
      if (!map.empty()) text.setTranslations(map);
    }
  }
  if (const Value* edit = XQJsonReader::member(root, kEditMsg); edit != nullptr && edit->IsObject()) {
    uint64_t time = 0;
    uint64_t count = 0;
    std::string operatorId;
    // The three values are read into locals first and applied only when all are present, so a body
    // cannot end up with an operator but no time or count.
    if (XQJsonReader::getUint64(*edit, kEditTime, time) && XQJsonReader::getString(*edit, kOperator, operatorId) &&
        XQJsonReader::getUint64(*edit, kCount, count)) {
      body->setOperatorId(operatorId);
      body->setOperationTime(time);
      body->setOperationCount(count);
    }
  }
}

}  // namespace tenvik
