#pragma once
// One content of a message body: text, image, video, location, voice, file, command, custom or
// combined message. Messaging builds one per message body part and reads every field on receipt.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messagebody.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/KeyValue.h"

namespace tenvik::protocol {

class MessageBody;

class MessageBodyContent : public BaseNode {
 public:
  enum ContentType : int {
    TEXT = 0,
    IMAGE = 1,
    VIDEO = 2,
    LOCATION = 3,
    VOICE = 4,
    FILE = 5,
    COMMAND = 6,
    CUSTOM = 7,
    COMBINE = 8,
  };
  enum ContentSubType : int {
    SUB_COMBINE = 0,
  };
  struct Size {
    double width = 0;
    double height = 0;
  };

  // A content with only its type `type` set.
  explicit MessageBodyContent(ContentType type);
  // A copy of the schema content `pb`, with one KeyValue per command parameter and custom field.
  explicit MessageBodyContent(const pb::MessageBody_Content& pb);
  // Parses `bytes` into the schema content; the key-value lists stay empty.
  explicit MessageBodyContent(const std::string& bytes);
  MessageBodyContent(const MessageBodyContent&) = delete;
  MessageBodyContent& operator=(const MessageBodyContent&) = delete;
  ~MessageBodyContent() override;

  // The type, -1 when unset.
  int type() const { return pb_->has_type() ? static_cast<int>(pb_->type()) : -1; }
  // The sub-type, -1 when unset.
  int subType() const { return pb_->has_subtype() ? static_cast<int>(pb_->subtype()) : -1; }
  void setSubType(ContentSubType subType);

  const std::string& text() const { return pb_->text(); }
  void setText(const std::string& value) { pb_->set_text(value); }
  // Moves the text out (the content keeps an empty text), for a reader that keeps the only copy.
  std::string takeText() {
    std::string text;
    text.swap(*pb_->mutable_text());
    return text;
  }
  double latitude() const { return pb_->latitude(); }
  void setLatitude(double value) { pb_->set_latitude(value); }
  double longitude() const { return pb_->longitude(); }
  void setLongitude(double value) { pb_->set_longitude(value); }
  const std::string& address() const { return pb_->address(); }
  void setAddress(const std::string& value) { pb_->set_address(value); }
  const std::string& buildingName() const { return pb_->building_name(); }
  void setBuildingName(const std::string& value) { pb_->set_building_name(value); }
  const std::string& displayName() const { return pb_->display_name(); }
  void setDisplayName(const std::string& value) { pb_->set_display_name(value); }
  const std::string& remotePath() const { return pb_->remote_path(); }
  void setRemotePath(const std::string& value) { pb_->set_remote_path(value); }
  const std::string& secretKey() const { return pb_->secret_key(); }
  void setSecretKey(const std::string& value) { pb_->set_secret_key(value); }
  uint32_t fileLength() const { return static_cast<uint32_t>(pb_->file_length()); }
  void setFileLength(uint32_t value) { pb_->set_file_length(static_cast<int32_t>(value)); }
  const std::string& action() const { return pb_->action(); }
  void setAction(const std::string& value) { pb_->set_action(value); }
  const std::vector<std::unique_ptr<KeyValue>>& commandParams() const { return params_; }
  // Appends a copy of `param`'s message to the parameters and keeps `param`; null is ignored.
  void addCommandParam(std::unique_ptr<KeyValue> param);
  const std::string& event() const { return pb_->custom_event(); }
  void setEvent(const std::string& value) { pb_->set_custom_event(value); }
  const std::vector<std::unique_ptr<KeyValue>>& customExts() const { return customExts_; }
  // Appends a copy of `ext`'s message to the custom fields and keeps `ext`; null is ignored.
  void addCustomExt(std::unique_ptr<KeyValue> ext);
  uint32_t duration() const { return static_cast<uint32_t>(pb_->duration()); }
  void setDuration(uint32_t value) { pb_->set_duration(static_cast<int32_t>(value)); }
  // The size, (0, 0) when absent.
  Size size() const;
  // Stores `size` only when both sides are above 0; otherwise the size is removed.
  void setSize(const Size& size);
  const std::string& thumbnailRemotePath() const { return pb_->thumbnail_remote_path(); }
  // Each thumbnail text setter stores a non-empty `value`; an empty one removes the field.
  void setThumbnailRemotePath(const std::string& value);
  const std::string& thumbnailSecretKey() const { return pb_->thumbnail_secret_key(); }
  void setThumbnailSecretKey(const std::string& value);
  const std::string& thumbnailDisplayName() const { return pb_->thumbnail_display_name(); }
  void setThumbnailDisplayName(const std::string& value);
  uint32_t thumbnailFileLength() const { return static_cast<uint32_t>(pb_->thumbnail_file_length()); }
  void setThumbnailFileLength(uint32_t value) {
    pb_->set_thumbnail_file_length(static_cast<int32_t>(value));
  }
  Size thumbnailSize() const;
  void setThumbnailSize(const Size& size);
  const std::string& title() const { return pb_->title(); }
  void setTitle(const std::string& value) { pb_->set_title(value); }
  const std::string& summary() const { return pb_->summary(); }
  void setSummary(const std::string& value) { pb_->set_summary(value); }
  // The low 16 bits of the combine level.
  uint16_t combineLevel() const { return static_cast<uint16_t>(pb_->combine_level()); }
  void setCombineLevel(uint16_t level) { pb_->set_combine_level(level); }

  const pb::MessageBody_Content& pb() const { return *pb_; }
  std::string toString() override;

 private:
  friend class MessageBody;
  // A wrapper of `content`, which stays owned by the body that holds it in its schema list: the
  // wrappers of a parsed body read its contents in place, so a long text is not held twice.
  explicit MessageBodyContent(pb::MessageBody_Content* content);

  // Set when this wrapper owns its schema content; pb_ points to it or into the owning body.
  std::unique_ptr<pb::MessageBody_Content> owned_;
  pb::MessageBody_Content* pb_;
  std::vector<std::unique_ptr<KeyValue>> params_;
  std::vector<std::unique_ptr<KeyValue>> customExts_;
};

}  // namespace tenvik::protocol
