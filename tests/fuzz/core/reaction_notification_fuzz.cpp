// The reader of reaction notifications: no payload may crash it, and every change it reports
// belongs to a message that is stored.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/message/XQMessageEncoder.h"
#include "src/reaction/XQReactionManager.h"

namespace {

// Messaging with one stored message, "m1", that carries reactions of its own.
class OneMessage : public tenvik::XQReactionChatManagerInterface {
 public:
  std::shared_ptr<tenvik::XQMessage> getMessage(const std::string& messageId) override {
    if (messageId != "m1") return nullptr;
    auto message = tenvik::XQMessage::createReceiveMessage("bob", "alice", nullptr, tenvik::XQMessage::SINGLE, "m1");
    message->setReactionList(tenvik::XQMessageEncoder::decodeReactionListFromJson(
        R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true}])"));
    return message;
  }
  // Without a store nothing is refused.
  void withholdRefusedUpdate(const std::string&) override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OneMessage chat;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& change : tenvik::XQReactionManager::applyReactionNotification(text, "alice", &chat, nullptr)) {
    if (!change || change->messageId() != "m1" || change->reactionList().empty()) std::abort();
  }
  return 0;
}
