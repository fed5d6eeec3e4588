/*
 * Builds, parses and prints the schema message behind a chat message, an acknowledgement or an
 * edit. Beside it stand wrappers for contents, extensions and config, which wrapParsedEntries
 * makes after a parse or copy and the adding methods extend together with the schema message.
 * Content wrappers made from a parse point into that message, so they must be dropped before its
 * contents are cleared.
 */
#include "protocol/MessageBody.h"

namespace tenvik::protocol {
namespace {

const char* typeName(int type) {
  static const char* const kNames[] = {"NORMAL",      "CHAT",   "GROUPCHAT",
                                       "CHATROOM",    "READ_ACK", "DELIVER_ACK",
                                       "RECALL",      "CHANNEL_ACK", "EDIT"};
  // The nine names are indexed by type number, so 2 gives GROUPCHAT and 9 gives null.
  return type >= 0 && type <= 8 ? kNames[type] : nullptr;
}

}  // namespace

MessageBody::MessageBody() : pb_(std::make_unique<pb::MessageBody>()) {}

MessageBody::MessageBody(Type type) : MessageBody() {
  if (pb::MessageBody_Type_IsValid(type)) pb_->set_type(static_cast<pb::MessageBody_Type>(type));
}

MessageBody::MessageBody(const pb::MessageBody& pb)
    : pb_(std::make_unique<pb::MessageBody>(pb)) {
  wrapParsedEntries();
}

MessageBody::MessageBody(Type type, const JID& from, const JID& to,
                         std::unique_ptr<MessageBodyContent> content)
    : MessageBody(type) {
  *pb_->mutable_from() = from.pb();
  *pb_->mutable_to() = to.pb();
  addContent(std::move(content));
}

MessageBody::MessageBody(Type type, const JID& from, const JID& to, uint64_t id)
    : MessageBody(type, from, to, nullptr) {
  // An id of 0 leaves both id fields absent. Otherwise an EDIT stores it as the message being
  // edited, and the other types store it as the acknowledged one.
  if (id == 0) return;
  if (type == EDIT) {
    pb_->set_edit_message_id(id);
  } else {
    pb_->set_ack_message_id(id);
  }
}

MessageBody::~MessageBody() = default;

bool MessageBody::parseFromString(const std::string& bytes) {
  // The content wrappers read the schema contents in place: they go before the contents do.
  contents_.clear();
  exts_.clear();
  config_.reset();
  // After a failed parse the wrappers stay empty.
  if (!pb_->ParseFromString(bytes)) return false;
  wrapParsedEntries();
  return true;
}

void MessageBody::wrapParsedEntries() {
  // The list is taken as mutable because each wrapper gets a pointer to its element instead of a
  // copy.
  for (auto& content : *pb_->mutable_contents()) {
    contents_.push_back(std::unique_ptr<MessageBodyContent>(new MessageBodyContent(&content)));
  }
  for (const auto& ext : pb_->ext()) exts_.push_back(std::make_unique<KeyValue>(ext));
  if (pb_->has_msg_config()) config_ = std::make_unique<MessageConfig>(pb_->msg_config());
}

void MessageBody::setIsNeedGroupAck(bool need) {
  // The config is made on first use and then copied back whole, so a config that was parsed
  // earlier keeps its other settings.
  if (!config_) config_ = std::make_unique<MessageConfig>();
  config_->setAllowGroupAck(need);
  *pb_->mutable_msg_config() = config_->pb();
}

void MessageBody::addContent(std::unique_ptr<MessageBodyContent> content) {
  if (!content) return;
  pb::MessageBody_Content* stored = pb_->add_contents();
  if (content->owned_) {
    // The content's message moves into the schema list and the wrapper reads it there: a long
    // text is not held twice.
    stored->Swap(content->owned_.get());
    content->owned_.reset();
    // The swap left the new element with the content, so the wrapper is pointed at it. Protobuf
    // keeps the address of a repeated message element when the list grows, so later calls do not
    // move it.
    content->pb_ = stored;
  } else {
    *stored = content->pb();
  }
  contents_.push_back(std::move(content));
}

void MessageBody::addExt(std::unique_ptr<KeyValue> ext) {
  if (!ext) return;
  *pb_->add_ext() = ext->pb();
  exts_.push_back(std::move(ext));
}

void MessageBody::clearContents() {
  // The wrappers go first, since they can point at the elements cleared next.
  contents_.clear();
  pb_->clear_contents();
}

void MessageBody::clearExts() {
  pb_->clear_ext();
  exts_.clear();
}

std::string MessageBody::toString() {
  startObj();
  if (pb_->has_type()) {
    setProperty("chattype");
    setEnumValue(typeName(pb_->type()), static_cast<int>(pb_->type()));
  }
  if (pb_->has_edit_message_id()) {
    setProperty("edit_message_id");
    setValue(static_cast<unsigned long long>(pb_->edit_message_id()));
  }
  if (pb_->has_from()) {
    setProperty("from");
    setValue(from().full());
  }
  if (pb_->has_to()) {
    setProperty("to");
    setValue(to().full());
  }
  if (!contents_.empty()) {
    setProperty("contents");
    startArray();
    for (const auto& content : contents_) setValue(content->toString());
    endArray();
  }
  if (!exts_.empty()) {
    setProperty("exts");
    startArray();
    for (const auto& ext : exts_) setValue(ext->toString());
    endArray();
  }
  if (pb_->has_ack_message_id()) {
    setProperty("ack_message_id");
    setValue(static_cast<unsigned long long>(pb_->ack_message_id()));
  }
  if (pb_->has_ack_content()) {
    setProperty("ack_content");
    setValue(pb_->ack_content());
  }
  // Printed from the wrapper, which parsing and setIsNeedGroupAck keep in step with the schema
  // field.
  if (config_) {
    setProperty("msg_config");
    setValue(config_->toString());
  }
  if (pb_->has_meta()) {
    setProperty("meta");
    setValue(pb_->meta());
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
