#pragma once
// The body of one chat message, acknowledgement, recall or edit: kind, sender, receiver,
// contents, extensions, acknowledged or edited id, options, acknowledgement text, meta bytes.
// Built and read by messaging; carried as the payload of a CHAT meta (Message).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messagebody.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"
#include "protocol/MessageBodyContent.h"
#include "protocol/MessageConfig.h"

namespace tenvik::protocol {

class MessageBody : public BaseNode {
 public:
  enum Type : int {
    NORMAL = 0,
    CHAT = 1,
    GROUPCHAT = 2,
    CHATROOM = 3,
    READ_ACK = 4,
    DELIVER_ACK = 5,
    RECALL = 6,
    CHANNEL_ACK = 7,
    EDIT = 8,
  };

  // An empty body.
  MessageBody();
  // An empty body of kind `type`.
  explicit MessageBody(Type type);
  // A copy of the schema body `pb` with its content, extension and option wrappers.
  explicit MessageBody(const pb::MessageBody& pb);
  // A body of kind `type` from `from` to `to` (both present even when empty), holding `content`
  // when it is not null.
  MessageBody(Type type, const JID& from, const JID& to,
              std::unique_ptr<MessageBodyContent> content);
  // A body of kind `type` from `from` to `to` referring to message `id`: the edited id for EDIT,
  // the acknowledged id for every other kind; 0 sets neither.
  MessageBody(Type type, const JID& from, const JID& to, uint64_t id);
  MessageBody(const MessageBody&) = delete;
  MessageBody& operator=(const MessageBody&) = delete;
  ~MessageBody() override;

  // Parses `bytes` into a freshly made body and adds wrappers for what it holds; false when the
  // bytes do not parse.
  bool parseFromString(const std::string& bytes);
  std::string serialize2String() const { return pb_->SerializeAsString(); }

  // The kind, -1 when unset.
  int type() const { return pb_->has_type() ? static_cast<int>(pb_->type()) : -1; }
  JID from() const { return JID(pb_->from()); }
  JID to() const { return JID(pb_->to()); }
  // Whether the sender asks for group read acknowledgements; false without options.
  bool isNeedGroupAck() const { return config_ && config_->allowGroupAck(); }
  // Sets the group-acknowledgement option to `need`, writing the options even for false.
  void setIsNeedGroupAck(bool need);
  std::string ackContent() const { return pb_->ack_content(); }
  void setAckContent(const std::string& content) { pb_->set_ack_content(content); }
  // The content wrappers; those of a parsed body read the body's own schema contents in place.
  const std::vector<std::unique_ptr<MessageBodyContent>>& contents() const { return contents_; }
  // Appends `content`'s message and keeps `content`, which from then on reads and writes that
  // message in the body's schema list; null is ignored.
  void addContent(std::unique_ptr<MessageBodyContent> content);
  const std::vector<std::unique_ptr<KeyValue>>& exts() const { return exts_; }
  // Appends a copy of `ext`'s message and keeps `ext`; null is ignored.
  void addExt(std::unique_ptr<KeyValue> ext);
  void clearContents();
  void clearExts();
  // The acknowledged message id, 0 when absent.
  uint64_t messageId() const { return pb_->ack_message_id(); }
  // The edited message id as decimal text, "0" when absent.
  std::string editMessageId() const { return std::to_string(pb_->edit_message_id()); }
  std::string meta() const { return pb_->meta(); }
  void setMeta(const std::string& meta) { pb_->set_meta(meta); }

  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::MessageBody> clone() const { return std::make_unique<pb::MessageBody>(*pb_); }
  const pb::MessageBody& pb() const { return *pb_; }
  std::string toString() override;

 private:
  void wrapParsedEntries();

  std::unique_ptr<pb::MessageBody> pb_;
  std::vector<std::unique_ptr<MessageBodyContent>> contents_;
  std::vector<std::unique_ptr<KeyValue>> exts_;
  std::unique_ptr<MessageConfig> config_;
};

}  // namespace tenvik::protocol
