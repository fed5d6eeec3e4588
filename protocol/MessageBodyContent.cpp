/*
 * Holds one part of a message body in a protobuf content message and renders it as text. Single
 * fields are read and written through pb_, which points either to a message this object owns or to
 * one inside the owning body. The adders for parameters and custom fields append both a schema
 * entry and a KeyValue wrapper, and toString() prints the wrappers. Field presence carries
 * meaning: the size and thumbnail text setters can remove a field, and toString() leaves out what
 * is absent.
 */
#include "protocol/MessageBodyContent.h"

namespace tenvik::protocol {
namespace {

using Content = pb::MessageBody_Content;
using SizePb = pb::MessageBody_Content_Size;

// Clears the size field, then stores `size` only when both sides are above 0.
void storeSize(SizePb* (Content::*mut)(), void (Content::*clear)(), Content& content,
               const MessageBodyContent::Size& size) {
  (content.*clear)();
  // Written so that a NaN side also fails the test.
  if (size.width > 0 && size.height > 0) {
    // Calling the mutable accessor already marks the field present, so it comes after the test: a
    // 640 by 0 size leaves the field absent and size() gives (0, 0).
    SizePb* stored = (content.*mut)();
    stored->set_width(size.width);
    stored->set_height(size.height);
  }
}

// The table is indexed by the type number, so its order must follow ContentType: 8 gives COMBINE,
// while 9 or -1 gives null. A new type needs both a name here and a higher bound.
const char* contentTypeName(int type) {
  static const char* const kNames[] = {"TEXT",  "IMAGE",   "VIDEO",  "LOCATION", "VOICE",
                                       "FILE",  "COMMAND", "CUSTOM", "COMBINE"};
  return type >= 0 && type <= 8 ? kNames[type] : nullptr;
}

}  // namespace

// owned_ is declared before pb_ and so is initialised first, which pb_ relies on when it takes the
// pointer.
MessageBodyContent::MessageBodyContent(ContentType type)
    : owned_(std::make_unique<pb::MessageBody_Content>()), pb_(owned_.get()) {
  // A number the schema does not know leaves the type unset, so type() then returns -1.
  if (pb::MessageBody_Content_Type_IsValid(type)) {
    pb_->set_type(static_cast<pb::MessageBody_Content_Type>(type));
  }
}

MessageBodyContent::MessageBodyContent(const pb::MessageBody_Content& pb)
    : owned_(std::make_unique<pb::MessageBody_Content>(pb)), pb_(owned_.get()) {
  for (const auto& param : pb_->params()) params_.push_back(std::make_unique<KeyValue>(param));
  for (const auto& ext : pb_->custom_exts()) customExts_.push_back(std::make_unique<KeyValue>(ext));
}

MessageBodyContent::MessageBodyContent(const std::string& bytes)
    : owned_(std::make_unique<pb::MessageBody_Content>()), pb_(owned_.get()) {
  pb_->ParseFromString(bytes);
}

// owned_ stays null here, so destruction leaves `content` alone; the body's message must outlive
// this wrapper, and the setters change it directly.
MessageBodyContent::MessageBodyContent(pb::MessageBody_Content* content) : pb_(content) {
  for (const auto& param : pb_->params()) params_.push_back(std::make_unique<KeyValue>(param));
  for (const auto& ext : pb_->custom_exts()) customExts_.push_back(std::make_unique<KeyValue>(ext));
}

MessageBodyContent::~MessageBodyContent() = default;

void MessageBodyContent::setSubType(ContentSubType subType) {
  if (pb::MessageBody_Content_SubType_IsValid(subType)) {
    pb_->set_subtype(static_cast<pb::MessageBody_Content_SubType>(subType));
  }
}

void MessageBodyContent::addCommandParam(std::unique_ptr<KeyValue> param) {
  if (!param) return;
  *pb_->add_params() = param->pb();
  // Comes after the copy above, since the move leaves `param` null. Appending to both lists keeps
  // them in the same order.
  params_.push_back(std::move(param));
}

void MessageBodyContent::addCustomExt(std::unique_ptr<KeyValue> ext) {
  if (!ext) return;
  *pb_->add_custom_exts() = ext->pb();
  customExts_.push_back(std::move(ext));
}

MessageBodyContent::Size MessageBodyContent::size() const {
  if (!pb_->has_size()) return {};
  return {pb_->size().width(), pb_->size().height()};
}

void MessageBodyContent::setSize(const Size& size) {
  storeSize(&Content::mutable_size, &Content::clear_size, *pb_, size);
}

MessageBodyContent::Size MessageBodyContent::thumbnailSize() const {
  if (!pb_->has_thumbnail_size()) return {};
  return {pb_->thumbnail_size().width(), pb_->thumbnail_size().height()};
}

void MessageBodyContent::setThumbnailSize(const Size& size) {
  // Same rule as setSize(), on the thumbnail's field: 120 by 0 removes a size stored earlier.
  storeSize(&Content::mutable_thumbnail_size, &Content::clear_thumbnail_size, *pb_, size);
}

void MessageBodyContent::setThumbnailRemotePath(const std::string& value) {
  // Clearing first makes an empty value remove the field, so toString() skips it instead of
  // printing an empty string as present.
  pb_->clear_thumbnail_remote_path();
  if (!value.empty()) pb_->set_thumbnail_remote_path(value);
}

void MessageBodyContent::setThumbnailSecretKey(const std::string& value) {
  pb_->clear_thumbnail_secret_key();
  if (!value.empty()) pb_->set_thumbnail_secret_key(value);
}

void MessageBodyContent::setThumbnailDisplayName(const std::string& value) {
  pb_->clear_thumbnail_display_name();
  if (!value.empty()) pb_->set_thumbnail_display_name(value);
}

std::string MessageBodyContent::toString() {
  // The value is read even when the field is absent; protobuf then gives the default, which the
  // early return drops.
  auto text = [this](bool present, const char* label, const std::string& value) {
    if (!present) return;
    setProperty(label);
    setValue(value);
  };
  auto size = [this](bool present, const char* label, const SizePb& value) {
    if (!present) return;
    setProperty(label);
    startObj();
    setProperty("width");
    setValue(value.width());
    setProperty("height");
    setValue(value.height());
    endObj();
  };
  // An empty list prints no label; each entry goes in as the text of its own toString().
  auto list = [this](const char* label, const std::vector<std::unique_ptr<KeyValue>>& values) {
    if (values.empty()) return;
    setProperty(label);
    startArray();
    for (const auto& value : values) setValue(value->toString());
    endArray();
  };
  startObj();
  if (pb_->has_type()) {
    setProperty("contenttype");
    setEnumValue(contentTypeName(pb_->type()), static_cast<int>(pb_->type()));
  }
  if (pb_->has_subtype()) {
    setProperty("subtype");
    setValue("SUB_COMBINE");
  }
  text(pb_->has_text(), "text", pb_->text());
  text(pb_->has_title(), "title", pb_->title());
  text(pb_->has_summary(), "summary", pb_->summary());
  if (pb_->has_combine_level()) {
    setProperty("combineLevel");
    // Prints the stored number, while combineLevel() keeps the low 16 bits: 65537 prints in full
    // but reads back as 1.
    setValue(static_cast<int>(pb_->combine_level()));
  }
  if (pb_->has_latitude()) {
    setProperty("latitude");
    setValue(pb_->latitude());
  }
  if (pb_->has_longitude()) {
    setProperty("longitude");
    setValue(pb_->longitude());
  }
  text(pb_->has_address(), "address", pb_->address());
  text(pb_->has_building_name(), "buildingName", pb_->building_name());
  text(pb_->has_display_name(), "displayname", pb_->display_name());
  text(pb_->has_remote_path(), "remotepath", pb_->remote_path());
  // Attachment secrets grant access to the files: the logs never show them.
  text(pb_->has_secret_key(), "secretkey", "***");
  if (pb_->has_file_length()) {
    setProperty("filelength");
    // The setter casts the length to a signed 32-bit number and fileLength() casts it back, so
    // 3000000000, passed on as -1294967296, still prints as 3000000000.
    setValue(static_cast<unsigned long long>(fileLength()));
  }
  text(pb_->has_action(), "action", pb_->action());
  list("params", params_);
  text(pb_->has_custom_event(), "event", pb_->custom_event());
  list("customexts", customExts_);
  if (pb_->has_duration()) {
    setProperty("duration");
    setValue(static_cast<unsigned long long>(duration()));
  }
  size(pb_->has_size(), "size", pb_->size());
  text(pb_->has_thumbnail_remote_path(), "thumbnailremotepath", pb_->thumbnail_remote_path());
  text(pb_->has_thumbnail_secret_key(), "thumbnailsecretkey", "***");
  text(pb_->has_thumbnail_display_name(), "thumbnaildisplayname", pb_->thumbnail_display_name());
  if (pb_->has_thumbnail_file_length()) {
    setProperty("thumbnailfilelength");
    setValue(static_cast<unsigned long long>(thumbnailFileLength()));
  }
  size(pb_->has_thumbnail_size(), "thumbnailsize", pb_->thumbnail_size());
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
