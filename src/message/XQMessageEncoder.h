#pragma once
// Converts messages to and from the JSON texts they are stored and exchanged in: the message
// text (bodies, extension attributes, reactions, meta), whole server messages, reaction lists,
// thread overviews and thread notifications. The local store, messaging, the reaction manager
// and the thread manager use it. Every operation is static; the encoder keeps no state and may
// run on any thread.
#include <rapidjson/fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "src/message/XQMessage.h"
#include "src/message/XQMessageConfigInterface.h"
#include "src/message/XQMessageReaction.h"
#include "src/message/XQThreadEvent.h"

namespace tenvik {

class XQMessageEncoder {
 public:
  using Config = std::shared_ptr<XQMessageConfigInterface>;
  using ReactionList = std::vector<std::shared_ptr<XQMessageReaction>>;

  // A thread overview may carry a whole server message as its last message, whose text may carry
  // a thread overview again. Inside one text, last messages nested deeper than this are dropped.
  static constexpr int kMaxNestedLastMessages = 4;

  XQMessageEncoder() = delete;

  // ---- Message texts ---------------------------------------------------------------------------

  // The compact JSON text of |message|: "from", "to", "bodies", then "ext" when it has
  // attributes and "meta" when its content was replaced. |local| true (the local store and
  // messaging) adds the bodies' members that only make sense on this device.
  static std::string encodeToJson(const XQMessage& message, bool local);
  // The content text of the first body of |message|; empty when it has no body.
  static std::string content(const XQMessage& message);
  // The attributes of |message| as one JSON object in key order; empty when it has none.
  static std::string ext(const XQMessage& message);
  // A new message read from the message text |json|, or null (with an error line in the SDK
  // log) when it does not parse, is not an object or has no "bodies". |config| gives the
  // switch for replaced contents and is handed on to the thread overview; null counts as the
  // switch off. |local| true reads the stored form of this device; false marks a text from
  // the server or another user, whose bodies may not set local paths or download states.
  static std::shared_ptr<XQMessage> decodeFromJson(const std::string& json, const Config& config,
                                                   bool local = true);
  // A received message ready for the store, read from the server message |json| (an object
  // with "payload", "to", "id" and "timestamp"), or null with an error line in the SDK log.
  // |config| names the current user and the attachment folder of the conversation, where the
  // local paths of the attachments are placed; with null the names count as empty and the
  // bodies get no local paths.
  static std::shared_ptr<XQMessage> decodeMessageFromJson(const std::string& json,
                                                          const Config& config);

  // ---- Reactions -------------------------------------------------------------------------------

  // The reaction list text of |message|'s reactions; "[]" when it has none.
  static std::string encodeReactionToJson(const XQMessage& message);
  // The reactions of the reaction list text |json|; empty when it does not parse or is not an
  // array. Objects that lack what makes a reaction are skipped.
  static ReactionList decodeReactionListFromJson(const std::string& json);
  // The reactions of the parsed array |array|; empty when it is not an array.
  static ReactionList decodeReactionListFromJson(const rapidjson::Value& array);
  // A new reaction read from the parsed JSON |object|, or null when it lacks a string
  // "reaction", a 32-bit integer "count" or an array "userList".
  static std::shared_ptr<XQMessageReaction> decodeReactionFromJson(const rapidjson::Value& object);

  // ---- Chat threads ----------------------------------------------------------------------------

  // The thread overview text of |message|'s thread overview; empty when it has none.
  static std::string encodeMessageThreadToJson(const XQMessage& message);
  // A new thread record read from the thread overview text |json|, or null (with an error line
  // in the SDK log unless |json| is empty). A "last_message" object is read as a server message
  // with |config|.
  static std::shared_ptr<XQThreadEvent> decodeThreadOverview(const std::string& json,
                                                             const Config& config);
  // A new thread record read from the thread notification text |json|, or null (with an error
  // line in the SDK log unless |json| is empty). A "last_message" object is read as a server
  // message with |config|.
  static std::shared_ptr<XQThreadEvent> decodeThreadNotify(const std::string& json,
                                                           const Config& config);
};

// A new thread record holding the members that thread overviews and notifications share, read
// from |json|; null when it does not parse or is not an object.
std::shared_ptr<XQThreadEvent> getThreadCommonParams(const std::string& json);

}  // namespace tenvik
