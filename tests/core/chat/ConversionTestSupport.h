/*
 * Turns message bodies and protocol contents into comparable text lines, builds protocol messages
 * for the conversion tests, and notes which messages asked for a local path. describeBody reads
 * the data-model side through its getters and prints empty values too, while describeContent asks
 * the protobuf which fields are present, so a golden line can tell an unset field from an empty
 * one. Contents travel by unique_ptr: a test makes one, for example with textContent, wraps it
 * with oneContent and hands the vector to receivedMessage, which takes ownership. Field order and
 * spacing are part of the expected text, so changing either changes the golden lines.
 */
#pragma once
// Shared pieces of the messaging conversion tests: text descriptions of data-model bodies and
// protocol contents (so golden tables compare one readable line), builders of received protocol
// messages, and the chat manager's attachment placing as the tests need it.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/JID.h"
#include "protocol/KeyValue.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "src/chat/XQMessageLocalPathInterface.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"

namespace tenvik::test {

// One line naming every field of |body| that travels in the protocol.
inline std::string describeBody(const XQMessageBody& body) {
  std::ostringstream out;
  // Shared by the kinds that carry a file (image, video, voice, file, combine). Every piece starts
  // with a space, so it can follow the kind's word or an earlier field directly.
  const auto file = [&out](const XQFileMessageBody& f) {
    out << " name=" << f.displayName() << " url=" << f.remotePath() << " secret=" << f.secretKey()
        << " len=" << f.fileLength();
  };
  // The static_casts below rely on type() naming the body's real class. There is no default
  // branch, so a type not listed here yields an empty line.
  switch (body.type()) {
    case XQMessageBody::TEXT: {
      const auto& text = static_cast<const XQTextMessageBody&>(body);
      out << "text " << text.text();
      // Translations follow the text as code:translation pairs in the container's own order: text
      // "hi" with "salut" under "fr" reads "text hi fr:salut".
      for (const auto& [code, translation] : text.getTranslations()) out << " " << code << ":" << translation;
      break;
    }
    case XQMessageBody::IMAGE: {
      const auto& image = static_cast<const XQImageMessageBody&>(body);
      out << "image";
      file(image);
      out << " size=" << image.size().width << "x" << image.size().height << " thumb=" << image.thumbnailRemotePath()
          << " thumbSecret=" << image.thumbnailSecretKey() << " thumbName=" << image.thumbnailDisplayName()
          << " thumbSize=" << image.thumbnailSize().width << "x" << image.thumbnailSize().height;
      break;
    }
    case XQMessageBody::VIDEO: {
      const auto& video = static_cast<const XQVideoMessageBody&>(body);
      out << "video";
      file(video);
      // Unlike the image line, this one carries no thumbnail name or thumbnail size; the size
      // printed last is that of the video itself.
      out << " thumb=" << video.thumbnailRemotePath() << " thumbSecret=" << video.thumbnailSecretKey()
          << " duration=" << video.duration() << " size=" << video.size().width << "x" << video.size().height;
      break;
    }
    case XQMessageBody::LOCATION: {
      const auto& location = static_cast<const XQLocationMessageBody&>(body);
      out << "location " << location.latitude() << "," << location.longitude() << " " << location.address() << " / "
          << location.buildingName();
      break;
    }
    case XQMessageBody::VOICE: {
      const auto& voice = static_cast<const XQVoiceMessageBody&>(body);
      out << "voice";
      file(voice);
      out << " duration=" << voice.duration();
      break;
    }
    case XQMessageBody::FILE:
      out << "file";
      file(static_cast<const XQFileMessageBody&>(body));
      break;
    case XQMessageBody::COMMAND: {
      const auto& command = static_cast<const XQCmdMessageBody&>(body);
      out << "cmd " << command.action();
      // Pairs appear in the iteration order of what copy() returns, so an expected line with
      // several parameters has to list them in that order.
      for (const auto& [key, value] : command.params().copy()) out << " " << key << "=" << value;
      out << " onlineOnly=" << command.isDeliverOnlineOnly();
      break;
    }
    case XQMessageBody::CUSTOM: {
      const auto& custom = static_cast<const XQCustomMessageBody&>(body);
      out << "custom " << custom.event();
      for (const auto& [key, value] : custom.exts().copy()) out << " " << key << "=" << value;
      break;
    }
    case XQMessageBody::COMBINE: {
      const auto& combine = static_cast<const XQCombineMessageBody&>(body);
      // The separators are written even around empty values, which keeps the three texts apart:
      // title "T", no summary and compatible text "old" read "combine T |  | old".
      out << "combine " << combine.title() << " | " << combine.summary() << " | " << combine.compatibleText()
          << " level=" << combine.nestedLevel();
      // Here the file part comes after the level, whereas the other file kinds print it straight
      // after the kind's word.
      file(combine);
      break;
    }
  }
  return out.str();
}

// One line naming every field |content| sets (absent fields left out).
inline std::string describeContent(const protocol::MessageBodyContent& content) {
  const auto& pb = content.pb();
  std::ostringstream out;
  // Printed without a presence test, so a content with nothing else set still gives a line.
  out << "type=" << content.type();
  // The has_ tests look at presence and not at the value: a latitude explicitly set to 0 prints "
  // lat=0", one never set prints nothing. This is how a test notices a conversion that sends a
  // field it should have left out.
  if (pb.has_subtype()) out << " sub=" << content.subType();
  if (pb.has_text()) out << " text=" << pb.text();
  if (pb.has_latitude()) out << " lat=" << pb.latitude();
  if (pb.has_longitude()) out << " lng=" << pb.longitude();
  if (pb.has_address()) out << " addr=" << pb.address();
  if (pb.has_building_name()) out << " building=" << pb.building_name();
  if (pb.has_display_name()) out << " name=" << pb.display_name();
  if (pb.has_remote_path()) out << " url=" << pb.remote_path();
  if (pb.has_secret_key()) out << " secret=" << pb.secret_key();
  if (pb.has_file_length()) out << " len=" << pb.file_length();
  if (pb.has_action()) out << " action=" << pb.action();
  // Repeated entries have no presence flag; an empty list simply adds nothing. Each entry gets its
  // own prefix, so key "a" with value "1" reads " param:a=1" and cannot be taken for a custom ext,
  // which reads " ext:a=1".
  for (const auto& param : content.commandParams()) out << " param:" << param->key() << "=" << param->value<std::string>();
  if (pb.has_custom_event()) out << " event=" << pb.custom_event();
  for (const auto& ext : content.customExts()) out << " ext:" << ext->key() << "=" << ext->value<std::string>();
  if (pb.has_duration()) out << " duration=" << pb.duration();
  // Presence comes from the protobuf, the two numbers from the wrapper's own size type.
  if (pb.has_size()) out << " size=" << content.size().width << "x" << content.size().height;
  if (pb.has_thumbnail_remote_path()) out << " thumb=" << pb.thumbnail_remote_path();
  if (pb.has_thumbnail_secret_key()) out << " thumbSecret=" << pb.thumbnail_secret_key();
  if (pb.has_thumbnail_display_name()) out << " thumbName=" << pb.thumbnail_display_name();
  if (pb.has_thumbnail_file_length()) out << " thumbLen=" << pb.thumbnail_file_length();
  if (pb.has_thumbnail_size()) out << " thumbSize=" << content.thumbnailSize().width << "x" << content.thumbnailSize().height;
  if (pb.has_title()) out << " title=" << pb.title();
  if (pb.has_summary()) out << " summary=" << pb.summary();
  if (pb.has_combine_level()) out << " level=" << pb.combine_level();
  return out.str();
}

// A received protocol message of body type |bodyType| from |from| (meta sender |metaFrom| with
// client resource |resource|) to |to|, holding |contents|, with meta id |id| and time |time|; it
// went through its wire bytes as a received one does.
inline std::unique_ptr<protocol::Message> receivedMessage(
    int bodyType, const std::string& from, const std::string& to,
    std::vector<std::unique_ptr<protocol::MessageBodyContent>> contents, uint64_t id = 777,
    uint64_t time = 1'700'000'000'123, const std::string& metaFrom = "", const std::string& resource = "",
    const std::string& bodyMeta = "", const std::string& routingMeta = "") {
  // The body type arrives as a plain int and is cast unchecked, so the caller must pass a value of
  // the protocol enum. The null last argument starts the body without a content; the loop below
  // adds them in the given order.
  auto body = std::make_unique<protocol::MessageBody>(static_cast<protocol::MessageBody::Type>(bodyType),
                                                      protocol::JID(from), protocol::JID(to), nullptr);
  for (auto& content : contents) body->addContent(std::move(content));
  // An empty string means the setter is not called at all, so the field stays unset instead of
  // being set to empty. The routing meta below follows the same rule.
  if (!bodyMeta.empty()) body->setMeta(bodyMeta);
  protocol::Message sent(protocol::JID(to), std::move(body), id);
  // The sender in the meta is independent of the body's sender: by default its user name is empty
  // and does not fall back to |from|. A test that needs both alike has to pass the name twice.
  sent.setFrom(protocol::JID(metaFrom, "org#app", "tenvik.chat", resource));
  sent.setTimestamp(time);
  if (!routingMeta.empty()) sent.setMeta(routingMeta);
  // The caller gets a second object parsed from the bytes, so it holds just what serialization
  // carries; |sent| ends with this function.
  return std::make_unique<protocol::Message>(sent.serialize2String());
}

inline std::unique_ptr<protocol::MessageBodyContent> textContent(const std::string& text) {
  auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::TEXT);
  content->setText(text);
  return content;
}

// Needed because a braced vector initializer copies its elements and a unique_ptr cannot be
// copied; the content is moved in with push_back instead.
inline std::vector<std::unique_ptr<protocol::MessageBodyContent>> oneContent(
    std::unique_ptr<protocol::MessageBodyContent> content) {
  std::vector<std::unique_ptr<protocol::MessageBodyContent>> contents;
  contents.push_back(std::move(content));
  return contents;
}

// The chat manager's attachment placing, reduced to remembering which messages asked.
class RecordingLocalPaths : public XQMessageLocalPathInterface {
 public:
  // Keeps the id the message has at the time of the call and leaves the message itself untouched,
  // so no path is placed. The list has no lock: read it only when no other thread can still be
  // calling.
  void updateMessageLocalPath(const std::shared_ptr<XQMessage>& message) override { ids.push_back(message->msgId()); }
  std::vector<std::string> ids;
};

}  // namespace tenvik::test
