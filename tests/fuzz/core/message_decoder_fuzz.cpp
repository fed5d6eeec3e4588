// Message, server message, reaction and thread texts from storage, the server or other users:
// no input may crash a reader or exhaust the stack, and every message a reader accepts writes
// a text that reads back, and does so unchanged from its second writing on.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/message/XQMessageEncoder.h"

namespace {

using tenvik::XQMessage;
using tenvik::XQMessageEncoder;

// Switch on and a user, so the replaced-contents and attachment-placing steps run too.
class FuzzConfig : public tenvik::XQMessageConfigInterface {
 public:
  bool useReplacedMessageContents() const override { return true; }
  std::string userName() const override { return "bob"; }
  std::string loginUser() const override { return "bob"; }
  std::string userAttachmentsPathForConversation(const std::string& user,
                                                 const std::string& conversationId) const override {
    return "/att/" + user + "/" + conversationId;
  }
};

std::shared_ptr<XQMessage> decodeStored(const std::string& text,
                                        const XQMessageEncoder::Config& config) {
  std::shared_ptr<XQMessage> message = XQMessageEncoder::decodeFromJson(text, config);
  if (message == nullptr) std::abort();
  return message;
}

// The stored text of |message| reads back, and after one more writing stays the same.
void checkStoredText(const XQMessage& message, const XQMessageEncoder::Config& config) {
  const std::string first = XQMessageEncoder::encodeToJson(message, true);
  const std::string second = XQMessageEncoder::encodeToJson(*decodeStored(first, config), true);
  const std::string third = XQMessageEncoder::encodeToJson(*decodeStored(second, config), true);
  if (third != second) std::abort();
  XQMessageEncoder::encodeReactionToJson(message);
  XQMessageEncoder::encodeMessageThreadToJson(message);
  XQMessageEncoder::content(message);
  XQMessageEncoder::ext(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const XQMessageEncoder::Config config = std::make_shared<FuzzConfig>();
  for (const bool local : {true, false}) {
    if (auto message = XQMessageEncoder::decodeFromJson(text, config, local)) {
      checkStoredText(*message, config);
    }
  }
  if (auto message = XQMessageEncoder::decodeMessageFromJson(text, config)) {
    checkStoredText(*message, config);
  }
  if (auto message = XQMessageEncoder::decodeMessageFromJson(text, nullptr)) {
    checkStoredText(*message, nullptr);
  }
  XQMessageEncoder::decodeReactionListFromJson(text);
  XQMessageEncoder::decodeThreadOverview(text, config);
  XQMessageEncoder::decodeThreadNotify(text, config);
  tenvik::getThreadCommonParams(text);
  return 0;
}
