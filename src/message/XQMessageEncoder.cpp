#include "src/message/XQMessageEncoder.h"

#include <rapidjson/document.h>

#include <optional>
#include <string_view>

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonWriter.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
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

using rapidjson::Value;

// Chat types as the "type" of a message text names them.
constexpr char kChatTypeChat[] = "chat";
constexpr char kChatTypeGroup[] = "groupchat";
constexpr char kChatTypeChatroom[] = "chatroom";

// Keys of the reaction list, which no other text shares.
constexpr char kReactionText[] = "reaction";
constexpr char kReactionCount[] = "count";
constexpr char kReactionState[] = "state";
constexpr char kReactionUsers[] = "userList";

// The time stamp of server messages and thread records.
constexpr const char* kTimestamp = ATTR_GROUPACKS_USERLIST_TIMESTAMP;

// Prefix of the thumbnail's file name when it would otherwise take the attachment's name.
constexpr char kThumbnailPrefix[] = "thumb_";

// The text a reader's error line ends with: the input as given, or, for a value nested in a
// text already parsed, that value written out again (only when a line needs it).
class InputText {
 public:
  explicit InputText(const std::string& text) : mText(&text) {}
  explicit InputText(const Value& value) : mValue(&value) {}
  std::string get() const { return mText != nullptr ? *mText : XQJsonReader::write(*mValue); }

 private:
  const std::string* mText = nullptr;
  const Value* mValue = nullptr;
};

using Config = XQMessageEncoder::Config;

// Logs that a text could not be read, |failure| saying how and ending in the text's label: the
// error line names the failure, and only a debug line carries the text, which holds what users
// wrote.
void logUnreadable(std::string_view failure, const InputText& input) {
  XQLog::error() << "XQMessageEncoder::" << failure.substr(0, failure.find_last_not_of(": ") + 1);
  XQLog::debug() << "XQMessageEncoder::" << failure << input.get();
}

std::string finish(const rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---- Message text ------------------------------------------------------------------------------

// An empty body of the kind the body object |element| names, or null when it names none.
std::shared_ptr<XQMessageBody> makeBody(const Value& element) {
  const Value* member = XQJsonReader::member(element, ATTR_TYPE);
  if (member == nullptr || !member->IsString()) {
    return nullptr;
  }
  const std::string_view type(member->GetString(), member->GetStringLength());
  if (type == ATTR_TYPE_IMG) return std::make_shared<XQImageMessageBody>();
  if (type == ATTR_TYPE_VIDEO) return std::make_shared<XQVideoMessageBody>();
  if (type == ATTR_TYPE_LOCATION) return std::make_shared<XQLocationMessageBody>();
  if (type == ATTR_TYPE_VOICE) return std::make_shared<XQVoiceMessageBody>();
  if (type == ATTR_TYPE_FILE) return std::make_shared<XQFileMessageBody>();
  if (type == ATTR_TYPE_COMMAND) return std::make_shared<XQCmdMessageBody>();
  if (type == ATTR_TYPE_CUSTOM) return std::make_shared<XQCustomMessageBody>();
  if (type == ATTR_TYPE_COMBINE) return std::make_shared<XQCombineMessageBody>();
  // "txt" and every kind this version does not know read as text, unless marked combined.
  const Value* subType = XQJsonReader::member(element, ATTR_SUB_TYPE);
  if (subType != nullptr && subType->IsString() &&
      std::string_view(subType->GetString(), subType->GetStringLength()) ==
          ATTR_SUBTYPE_SUB_COMBINE) {
    return std::make_shared<XQCombineMessageBody>();
  }
  return std::make_shared<XQTextMessageBody>("");
}

// Sets the attribute |key| of |message| by the JSON shape of |value|, not by the type it was
// written with. |jsonText| makes a string JSON text.
void readAttribute(XQMessage& message, const std::string& key, const Value& value, bool jsonText) {
  if (value.IsNull() || value.IsObject() || value.IsArray()) {
    message.setAttribute(key, XQJsonString(XQJsonReader::write(value)));
  } else if (value.IsString()) {
    if (jsonText) {
      message.setAttribute(key, XQJsonString(XQJsonReader::text(value)));
    } else {
      message.setAttribute(key, XQJsonReader::text(value));
    }
  } else if (value.IsBool()) {
    message.setAttribute(key, value.IsTrue());
  } else if (value.IsInt()) {
    message.setAttribute(key, value.GetInt());
  } else if (value.IsUint()) {
    message.setAttribute(key, value.GetUint());
  } else if (value.IsDouble()) {
    message.setAttribute(key, value.GetDouble());
  } else if (value.IsInt64()) {
    message.setAttribute(key, static_cast<long long>(value.GetInt64()));
  }
  // An integer beyond the signed 64-bit range has no attribute type and is dropped.
}

// The stored form is an array of one-member objects, a JSON-text value marked by a member
// "IsJsonString" beside it; the server's form is one object whose strings are plain strings.
void readAttributes(XQMessage& message, const Value& ext) {
  if (ext.IsArray()) {
    for (const Value& element : ext.GetArray()) {
      if (!element.IsObject() || element.ObjectEmpty()) {
        continue;
      }
      const bool jsonText = element.HasMember(IS_JSONSTRING);
      for (const auto& member : element.GetObject()) {
        const std::string key = XQJsonReader::text(member.name);
        if (key != IS_JSONSTRING) {
          readAttribute(message, key, member.value, jsonText);
        }
      }
    }
  } else if (ext.IsObject()) {
    for (const auto& member : ext.GetObject()) {
      readAttribute(message, XQJsonReader::text(member.name), member.value, false);
    }
  }
}

// A thread overview may hold a server message, whose text may hold an overview again.
std::shared_ptr<XQThreadEvent> readThreadOverview(const Value& root, const Config& config,
                                                  int nesting);

void readMeta(XQMessage& message, const Value& meta, const Config& config, int nesting) {
  if (const Value* thread = XQJsonReader::objectMember(meta, ATTR_THREAD)) {
    message.setIsThread(true);
    std::string id;
    if (XQJsonReader::getString(*thread, ATTR_PARENT_ID, id)) message.setMucParentId(id);
    if (XQJsonReader::getString(*thread, ATTR_MSG_PARENT_ID, id)) message.setMsgParentId(id);
  }
  if (const Value* overview = XQJsonReader::objectMember(meta, ATTR_THREAD_OVERVIEW)) {
    message.setThreadOverview(readThreadOverview(*overview, config, nesting));
  }
  int32_t replaced = 0;
  if (config != nullptr && config->useReplacedMessageContents() &&
      XQJsonReader::getInt(meta, ATTR_MESSAGE_REPLACED, replaced) && replaced == 1) {
    message.setContentReplaced(true);
  }
}

// A new message from the message text |root|, or null when it has no "bodies". |nesting| counts
// the server messages it lies inside, as last messages of thread overviews.
std::shared_ptr<XQMessage> readMessage(const Value& root, const InputText& input,
                                       const Config& config, bool local, int nesting) {
  const Value* bodies = XQJsonReader::member(root, ATTR_BODIES);
  if (bodies == nullptr) {
    logUnreadable("decodeFromJson: parse failed json: ", input);
    return nullptr;
  }
  auto message = std::make_shared<XQMessage>(std::string(), XQMessage::SINGLE);
  std::string text;
  if (XQJsonReader::getString(root, ATTR_FROM, text)) message->setFrom(text);
  if (XQJsonReader::getString(root, ATTR_TO, text)) message->setTo(text);
  if (XQJsonReader::getString(root, ATTR_TYPE, text)) {
    if (text == kChatTypeChat) {
      message->setChatType(XQMessage::SINGLE);
    } else if (text == kChatTypeGroup) {
      message->setChatType(XQMessage::GROUP);
    } else if (text == kChatTypeChatroom) {
      message->setChatType(XQMessage::CHATROOM);
    }
  }
  if (bodies->IsArray()) {
    for (const Value& element : bodies->GetArray()) {
      if (std::shared_ptr<XQMessageBody> body = makeBody(element)) {
        body->codec().decodeObject(element, local);
        message->addBody(body);
      }
    }
  }
  if (const Value* ext = XQJsonReader::member(root, ATTR_EXT)) {
    readAttributes(*message, *ext);
  }
  if (const Value* reactions = XQJsonReader::arrayMember(root, ATTR_REACTION)) {
    message->setReactionList(XQMessageEncoder::decodeReactionListFromJson(*reactions));
  }
  if (const Value* meta = XQJsonReader::objectMember(root, ATTR_META)) {
    readMeta(*message, *meta, config, nesting);
  }
  return message;
}

// ---- Received attachments ----------------------------------------------------------------------

// Whether |name| names one entry inside a folder: not empty, not "." or "..", and without a
// path separator or a zero byte that would lead out of the folder or cut the path short.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The display name's extension: from its last dot (included) to its end; empty without a dot.
std::string extensionOf(const std::string& displayName) {
  const size_t dot = displayName.rfind('.');
  return dot == std::string::npos ? std::string() : displayName.substr(dot);
}

// Whether |name| may follow the folder and its slash: empty (the path is then the folder and
// a slash alone), or one entry inside the folder.
bool isEmptyOrPlainFileName(const std::string& name) {
  return name.empty() || isPlainFileName(name);
}

// Places the attachments (and thumbnails) of the received |message| in its conversation's
// folder, each named after the last component of its URL. Every name comes from the sender,
// so a name (or a conversation id) that would not stay one entry inside the folder gives no
// local path at all; the body keeps the empty path it was read with.
void placeReceivedAttachments(XQMessage& message, const XQMessageConfigInterface& config) {
  const std::string conversationId = message.conversationId();
  if (!isPlainFileName(conversationId)) {
    return;
  }
  std::string folder;  // asked for once, and only when an attachment needs it
  for (const std::shared_ptr<XQMessageBody>& body : message.bodies()) {
    const XQMessageBody::XQMessageBodyType type = body->type();
    if (type != XQMessageBody::IMAGE && type != XQMessageBody::VIDEO &&
        type != XQMessageBody::VOICE && type != XQMessageBody::FILE) {
      continue;
    }
    if (folder.empty()) {
      folder = config.userAttachmentsPathForConversation(config.userName(), conversationId);
      if (folder.empty()) {
        return;  // no folder: paths would start at the file system's root
      }
      folder += "/";
    }
    auto& file = static_cast<XQFileMessageBody&>(*body);
    const std::string name = XQPathUtil::lastPathComponent(file.remotePath());
    const std::string fileName = name + extensionOf(file.displayName());
    if (isEmptyOrPlainFileName(name) && isEmptyOrPlainFileName(fileName)) {
      file.setLocalPath(folder + fileName);
    }
    std::string thumbnailUrl;
    if (type == XQMessageBody::IMAGE) {
      thumbnailUrl = static_cast<XQImageMessageBody&>(file).thumbnailRemotePath();
    } else if (type == XQMessageBody::VIDEO) {
      thumbnailUrl = static_cast<XQVideoMessageBody&>(file).thumbnailRemotePath();
    } else {
      continue;
    }
    std::string thumbnailName = XQPathUtil::lastPathComponent(thumbnailUrl);
    if (thumbnailName == name) {
      thumbnailName = kThumbnailPrefix + thumbnailName;
    }
    // A video gets a thumbnail path only for a name; an image always gets one.
    if (type == XQMessageBody::VIDEO ? !isPlainFileName(thumbnailName)
                                     : !isEmptyOrPlainFileName(thumbnailName)) {
      continue;
    }
    if (type == XQMessageBody::IMAGE) {
      static_cast<XQImageMessageBody&>(file).setThumbnailLocalPath(folder + thumbnailName);
    } else {
      static_cast<XQVideoMessageBody&>(file).setThumbnailLocalPath(folder + thumbnailName);
    }
  }
}

// A received message from the server message |root| (envelope and payload), or null.
std::shared_ptr<XQMessage> readServerMessage(const Value& root, const InputText& input,
                                             const Config& config, int nesting) {
  const Value* payload = XQJsonReader::member(root, ATTR_PAYLOAD);
  std::string id;
  int64_t timestamp = 0;
  if (payload == nullptr || XQJsonReader::member(root, ATTR_TO) == nullptr ||
      !XQJsonReader::getString(root, ATTR_ID, id) ||
      !XQJsonReader::getInt64(root, kTimestamp, timestamp)) {
    logUnreadable("decodeMessageFromJson failed messageJson:", input);
    return nullptr;
  }
  std::shared_ptr<XQMessage> message =
      readMessage(*payload, InputText(*payload), config, /*local=*/false, nesting);
  if (message == nullptr) {
    logUnreadable("decodeMessageFromJson parse payload failed messageJson:", input);
    return nullptr;
  }
  // Threads live in groups only.
  if ((message->isThread() || message->threadOverview() != nullptr) &&
      message->chatType() == XQMessage::SINGLE) {
    logUnreadable("decodeMessageFromJson message should not be SINGLE, messageJson:", input);
    message->setChatType(XQMessage::GROUP);
  }
  message->setMsgId(id);
  message->setLocalTime(timestamp);
  message->setTimestamp(timestamp);
  message->setIsListened(false);

  const std::string userName = config != nullptr ? config->userName() : std::string();
  const std::string loginUser = config != nullptr ? config->loginUser() : std::string();
  const std::string from = message->from();
  const std::string to = message->to();
  message->setConversationId(to == userName ? from : to);
  message->setIsReadAcked(false);
  message->setIsDeliverAcked(false);
  message->setIsNeedGroupAck(false);
  message->setStatus(XQMessage::SUCCEEDED);
  message->setMsgDirection(from == loginUser ? XQMessage::SEND : XQMessage::RECEIVE);
  message->setIsRead(true);
  if (config != nullptr) {
    placeReceivedAttachments(*message, *config);
  }
  return message;
}

// ---- Chat threads ------------------------------------------------------------------------------

std::shared_ptr<XQThreadEvent> readThreadCommon(const Value& root) {
  if (!root.IsObject()) {
    return nullptr;
  }
  auto record = std::make_shared<XQThreadEvent>();
  std::string text;
  if (XQJsonReader::getString(root, ATTR_ID, text)) record->setThreadId(text);
  if (XQJsonReader::getString(root, ATTR_OP, text)) record->setThreadOperation(text);
  if (XQJsonReader::getString(root, ATTR_NAME, text)) record->setThreadName(text);
  if (XQJsonReader::getString(root, ATTR_FROM, text)) record->setThreadFrom(text);
  if (XQJsonReader::getString(root, ATTR_PARENT_ID, text)) record->setParentId(text);
  if (XQJsonReader::getString(root, ATTR_MSG_PARENT_ID, text)) record->setThreadMessageId(text);
  int64_t time = 0;
  if (XQJsonReader::getInt64(root, ATTR_CREATE_TIMESTAMP, time)) record->setCreateTimestamp(time);
  if (XQJsonReader::getInt64(root, kTimestamp, time)) record->setTimestamp(time);
  if (XQJsonReader::getInt64(root, ATTR_UPDATE_TIMESTAMP, time)) record->setUpdateTimestamp(time);
  int32_t count = 0;
  if (XQJsonReader::getInt(root, ATTR_MSG_COUNT, count)) record->setMessageCount(count);
  return record;
}

// The server message |object| as the last message of a thread record read at |nesting|: null
// when it is rejected, has no id, or lies deeper than the encoder follows nested messages.
std::shared_ptr<XQMessage> readLastMessage(const Value& object, const Config& config, int nesting) {
  if (nesting >= XQMessageEncoder::kMaxNestedLastMessages) {
    XQLog::warning() << "XQMessageEncoder: last message nested too deep, dropped";
    return nullptr;
  }
  std::shared_ptr<XQMessage> message =
      readServerMessage(object, InputText(object), config, nesting + 1);
  return message != nullptr && !message->msgId().empty() ? message : nullptr;
}

// The thread overview |root|, an object; its "last_message" is a message id or a server message.
std::shared_ptr<XQThreadEvent> readThreadOverview(const Value& root, const Config& config,
                                                  int nesting) {
  std::shared_ptr<XQThreadEvent> record = readThreadCommon(root);
  const Value* last = XQJsonReader::member(root, ATTR_LAST_MSG);
  if (last != nullptr && last->IsString()) {
    record->setLastMessage(
        std::make_shared<XQMessage>(XQJsonReader::text(*last), XQMessage::SINGLE));
  } else if (last != nullptr && last->IsObject()) {
    if (std::shared_ptr<XQMessage> message = readLastMessage(*last, config, nesting)) {
      record->setLastMessage(message);
    }
  }
  return record;
}

}  // namespace

// ---- Message texts -----------------------------------------------------------------------------

std::string XQMessageEncoder::encodeToJson(const XQMessage& message, bool local) {
  const XQMessage::BodyList bodies = message.bodies();
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartObject();
  message.messagePrivate().encode(writer);
  writer.Key(ATTR_BODIES);
  writer.StartArray();
  for (const std::shared_ptr<XQMessageBody>& body : bodies) {
    if (body == nullptr) {
      continue;
    }
    writer.StartObject();
    body->codec().encodeBody(writer, local);
    writer.EndObject();
  }
  writer.EndArray();
  const XQMessage::AttributeMap attributes = message.ext();
  if (!attributes.empty()) {
    writer.Key(ATTR_EXT);
    writer.StartArray();
    for (const auto& [key, shared] : attributes) {
      // A copy, so the value and its JSON-text marker come from one state of an object that
      // setAttribute may change in place meanwhile.
      const std::optional<XQAttributeValue> value =
          shared ? std::optional<XQAttributeValue>(*shared) : std::nullopt;
      writer.StartObject();
      writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      if (!value || !value->write(&writer)) {
        writer.Null();
      }
      if (value && value->typeCode() == XQAttributeValue::JSON_STRING) {
        writer.Key(IS_JSONSTRING);
        writer.Bool(true);
      }
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (message.isContentReplaced()) {
    writer.Key(ATTR_META);
    writer.StartObject();
    writer.Key(ATTR_MESSAGE_REPLACED);
    writer.Int(1);
    writer.EndObject();
  }
  writer.EndObject();
  return finish(buffer);
}

std::string XQMessageEncoder::content(const XQMessage& message) {
  const XQMessage::BodyList bodies = message.bodies();
  return bodies.empty() || bodies.front() == nullptr ? std::string() : bodies.front()->getContent();
}

std::string XQMessageEncoder::ext(const XQMessage& message) { return message.extJson(); }

std::shared_ptr<XQMessage> XQMessageEncoder::decodeFromJson(const std::string& json,
                                                            const Config& config, bool local) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document)) {
    logUnreadable("decodeFromJson: parse failed json: ", InputText(json));
    return nullptr;
  }
  return readMessage(document.root(), InputText(json), config, local, 0);
}

std::shared_ptr<XQMessage> XQMessageEncoder::decodeMessageFromJson(const std::string& json,
                                                                   const Config& config) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document)) {
    logUnreadable("decodeMessageFromJson failed messageJson:", InputText(json));
    return nullptr;
  }
  return readServerMessage(document.root(), InputText(json), config, 0);
}

// ---- Reactions ---------------------------------------------------------------------------------

std::string XQMessageEncoder::encodeReactionToJson(const XQMessage& message) {
  const XQMessage::ReactionList reactions = message.reactionList();
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartArray();
  for (const std::shared_ptr<XQMessageReaction>& reaction : reactions) {
    if (reaction == nullptr) {
      continue;
    }
    writer.StartObject();
    writer.Key(kReactionText);
    writeJsonString(writer, reaction->reaction());
    writer.Key(kReactionCount);
    writer.Uint(reaction->count());
    writer.Key(kReactionState);
    writer.Bool(reaction->state());
    writer.Key(kReactionUsers);
    writer.StartArray();
    for (const std::string& user : reaction->userList()) writeJsonString(writer, user);
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  return finish(buffer);
}

XQMessageEncoder::ReactionList XQMessageEncoder::decodeReactionListFromJson(
    const std::string& json) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document)) {
    return {};
  }
  return decodeReactionListFromJson(document.root());
}

XQMessageEncoder::ReactionList XQMessageEncoder::decodeReactionListFromJson(const Value& array) {
  ReactionList reactions;
  if (!array.IsArray()) {
    return reactions;
  }
  for (const Value& element : array.GetArray()) {
    if (std::shared_ptr<XQMessageReaction> reaction = decodeReactionFromJson(element)) {
      reactions.push_back(std::move(reaction));
    }
  }
  return reactions;
}

std::shared_ptr<XQMessageReaction> XQMessageEncoder::decodeReactionFromJson(const Value& object) {
  std::string text;
  int32_t count = 0;
  const Value* users = XQJsonReader::arrayMember(object, kReactionUsers);
  if (!XQJsonReader::getString(object, kReactionText, text) ||
      !XQJsonReader::getInt(object, kReactionCount, count) || users == nullptr) {
    return nullptr;
  }
  std::vector<std::string> userList;
  for (const Value& user : users->GetArray()) {
    if (user.IsString()) userList.push_back(XQJsonReader::text(user));
  }
  const Value* state = XQJsonReader::member(object, kReactionState);
  // Only the low 16 bits of the count are kept.
  return std::make_shared<XQMessageReaction>(text, static_cast<uint16_t>(count),
                                             std::move(userList), state != nullptr && state->IsTrue());
}

// ---- Chat threads ------------------------------------------------------------------------------

std::string XQMessageEncoder::encodeMessageThreadToJson(const XQMessage& message) {
  const std::shared_ptr<XQThreadEvent> overview = message.threadOverview();
  if (overview == nullptr) {
    return {};
  }
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartObject();
  writer.Key(ATTR_ID);
  writeJsonString(writer, overview->threadId());
  writer.Key(ATTR_PARENT_ID);
  writeJsonString(writer, overview->parentId());
  writer.Key(ATTR_NAME);
  writeJsonString(writer, overview->threadName());
  writer.Key(ATTR_CREATE_TIMESTAMP);
  writer.Int64(overview->createTimestamp());
  writer.Key(ATTR_UPDATE_TIMESTAMP);
  writer.Int64(overview->updateTimestamp());
  writer.Key(ATTR_MSG_COUNT);
  writer.Int(overview->messageCount());
  if (!overview->fromId().empty()) {
    writer.Key(ATTR_FROM);
    writeJsonString(writer, overview->fromId());
  }
  if (const std::shared_ptr<XQMessage> last = overview->lastMessage()) {
    writer.Key(ATTR_LAST_MSG);
    writeJsonString(writer, last->msgId());
  }
  writer.EndObject();
  return finish(buffer);
}

std::shared_ptr<XQThreadEvent> XQMessageEncoder::decodeThreadOverview(const std::string& json,
                                                                      const Config& config) {
  if (json.empty()) {
    return nullptr;
  }
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document) || !document.root().IsObject()) {
    logUnreadable("decodeThreadOverview failed jsonStr: ", InputText(json));
    return nullptr;
  }
  return readThreadOverview(document.root(), config, 0);
}

std::shared_ptr<XQThreadEvent> XQMessageEncoder::decodeThreadNotify(const std::string& json,
                                                                    const Config& config) {
  if (json.empty()) {
    return nullptr;
  }
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document) || !document.root().IsObject()) {
    logUnreadable("decodeThreadNotify failed jsonStr: ", InputText(json));
    return nullptr;
  }
  std::shared_ptr<XQThreadEvent> record = readThreadCommon(document.root());
  const std::string operation = record->threadOperation();
  if (operation == ATTR_THREAD_OPERATION_CREATE) {
    record->setCreateTimestamp(record->timestamp());
  }
  if (const Value* last = XQJsonReader::objectMember(document.root(), ATTR_LAST_MSG)) {
    // An "update_msg" may carry a last message without an id; the record then gets an empty
    // message rather than none.
    if (operation == ATTR_THREAD_OPERATION_UPDATE_MSG && !last->HasMember(ATTR_ID)) {
      record->setLastMessage(std::make_shared<XQMessage>(std::string(), XQMessage::SINGLE));
    } else if (std::shared_ptr<XQMessage> message = readLastMessage(*last, config, 0)) {
      record->setLastMessage(message);
    }
  }
  return record;
}

std::shared_ptr<XQThreadEvent> getThreadCommonParams(const std::string& json) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(json, document)) {
    return nullptr;
  }
  return readThreadCommon(document.root());
}

}  // namespace tenvik
