// The chat-room texts of the service: arbitrary bytes as the room information of a join answer,
// the mute details of a mute event, a details change and a room-attribute reply. Nothing
// may crash, and a failed-key text that is produced must itself be a JSON object.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XQJsonReader.h"
#include "src/chatroom/XQChatroomJsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tenvik::XQMucPrivate room("r1", true);
  tenvik::XQChatroomJsonReader::applyJoinInfo(text, room);
  tenvik::XQChatroomJsonReader::muteDetails(text);
  tenvik::XQChatroomJsonReader::specificationChange(text);
  tenvik::XQError error;
  const std::string failed = tenvik::XQChatroomJsonReader::attributeKeyValues(text, error);
  if (!failed.empty()) {
    tenvik::XQJsonReader::Document document;
    if (!tenvik::XQJsonReader::parse(failed, document) || !document.root().IsObject()) std::abort();
  }
  return 0;
}
