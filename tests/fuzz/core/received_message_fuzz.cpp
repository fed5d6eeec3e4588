// Received chat-protocol messages as they come from the server, from history replies and from
// packed combined-message files: no input may crash the conversion, and a message it accepts goes
// out through the outgoing conversion and comes back with the same kinds of bodies.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/Message.h"
#include "src/chat/XQMessageLocalPathInterface.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"

namespace {

using tenvik::XQMessage;

// Attachment placing is not the conversion's business: it only has to be asked.
class NoLocalPaths : public tenvik::XQMessageLocalPathInterface {
 public:
  void updateMessageLocalPath(const std::shared_ptr<XQMessage>& message) override {
    if (message == nullptr) std::abort();
  }
};

// A logged-in user "alice" with every option the conversion reads switched on, and no store.
struct Setup {
  Setup() {
    auto options = std::make_shared<tenvik::XQChatConfigs>("", "", "org#app", "", 0);
    options->useReplacedMessageContents = true;
    options->regardImportMessagesAsRead = true;
    config = std::make_shared<tenvik::XQConfigManager>(nullptr, nullptr, nullptr);
    config->updateChatConfigs(options);
    config->loginInfo().loginUser() = "alice";
  }
  std::shared_ptr<tenvik::XQConfigManager> config;
  NoLocalPaths localPaths;
};

std::string bodyKinds(const XQMessage& message) {
  std::string kinds;
  for (const auto& body : message.bodies()) kinds += std::to_string(body->type()) + ",";
  return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  static const tenvik::XQReceivedMessageTranslator received(setup.config, nullptr, &setup.localPaths);
  static const tenvik::XQOutgoingMessageTranslator outgoing(setup.config);

  const tenvik::protocol::Message message(std::string(reinterpret_cast<const char*>(data), size));
  const std::shared_ptr<XQMessage> converted = received.translateMessage(&message);
  if (converted == nullptr || converted->bodies().empty()) return 0;

  tenvik::protocol::Message out(tenvik::protocol::JID(converted->to()), nullptr, message.messageId());
  outgoing.translateMessage(*converted, out, "", false);
  // A fresh sender, as the server stamps it for the message's own author (the received one may
  // carry unknown fields that a failed parse left unfinished).
  const tenvik::protocol::JID from = message.from();
  out.setFrom(tenvik::protocol::JID(converted->from(), "org#app", "", from.clientResource()));
  const tenvik::protocol::Message wire(out.serialize2String());
  const std::shared_ptr<XQMessage> back = received.translateMessage(&wire);
  if (back == nullptr || bodyKinds(*back) != bodyKinds(*converted)) std::abort();
  return 0;
}
