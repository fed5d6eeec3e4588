#pragma once
// The readings of the JSON texts that the service sends about chat rooms: the room information
// of a join answer, the mute details of a mute event, the details change of an update
// event and the per-key answer of a room-attribute change. The chat-room manager applies what
// they yield; none of them keeps state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <rapidjson/document.h>

#include "foundation/XQError.h"
#include "src/message/XQMucPrivate.h"

namespace tenvik {

class XQChatroomJsonReader {
 public:
  // What a details-change text carries; a member of the wrong type is present but empty.
  struct SpecificationChange {
    bool usable = false;  // the text is a JSON object
    unsigned long long timestamp = 0;
    bool hasName = false;
    std::optional<std::string> name;
    bool hasDescription = false;
    std::optional<std::string> description;
    bool hasMaxUsers = false;
    std::optional<int32_t> maxUsers;
  };

  // Applies the room information |info| of a join answer to |data|; false (with a log line) when
  // the text is not a JSON object or one of its members is not an object.
  static bool applyJoinInfo(const std::string& info, XQMucPrivate& data);
  // The user-to-expiry map of the mute details |ext| of a mute event; empty when it gives none.
  static std::map<std::string, long long> muteDetails(const std::string& ext);
  // The reading of the details-change text |text|.
  static SpecificationChange specificationChange(const std::string& text);
  // The failed-key text of a room-attribute set or remove |reply|; sets |error|.
  static std::string attributeKeyValues(const std::string& reply, XQError& error);
  // The failed-key text of the "errorKeys" object |errorKeys| of a reply that counted |count| keys.
  static std::string attributeFailureCodes(const rapidjson::Value& errorKeys, unsigned int count, XQError& error);
  // The code of one key's failure |description|.
  static int attributeFailureCode(const std::string& description);
};

}  // namespace tenvik
