// The chat-thread readers of outside input: REST replies (operations, details, lists, members,
// last messages, error replies) and thread notifications with their effect on a stored parent
// message. No text may crash them, and a failed list read leaves no threads behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/message/XQTextMessageBody.h"
#include "src/thread/XQThreadManager.h"

namespace {

// Messaging with one parent message for every id and no conversations.
class OneMessage : public tenvik::XQThreadChatManagerInterface {
 public:
  void removeConversation(const std::string&, bool, bool) override {}
  std::shared_ptr<tenvik::XQConversation> conversationWithType(const std::string&,
                                                               tenvik::XQConversation::XQConversationType, bool,
                                                               bool) override {
    return nullptr;
  }
  std::shared_ptr<tenvik::XQMessage> getMessage(const std::string&) override { return message; }
  void withholdRefusedUpdate(const std::string&) override {}
  std::shared_ptr<tenvik::XQMessage> message = tenvik::XQMessage::createReceiveMessage(
      "bob", "g1", std::make_shared<tenvik::XQTextMessageBody>("hi"), tenvik::XQMessage::GROUP, "m0");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tenvik::XQThreadManager;
  static OneMessage chat;
  static XQThreadManager manager(nullptr, nullptr, &chat);
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (int type = 0; type <= 5; ++type) {
    std::string id;
    XQThreadManager::processGeneralResponse(text, id, static_cast<XQThreadManager::ThreadOperationType>(type));
  }
  std::shared_ptr<tenvik::XQThreadEvent> thread;
  XQThreadManager::processDetailResponse(text, thread, true);
  if (XQThreadManager::processDetailResponse(text, thread, false) != 0 && thread) std::abort();
  std::string cursor = "c";
  std::vector<std::shared_ptr<tenvik::XQThreadEvent>> threads;
  if (XQThreadManager::processFetchMucsResponse(text, cursor, threads) != 0 && !threads.empty()) std::abort();
  std::vector<std::string> members;
  XQThreadManager::processFetchCursorMembersResponse(text, cursor, members);
  std::map<std::string, std::shared_ptr<tenvik::XQMessage>> messages;
  manager.processMessage(text, messages);
  for (long status : {400L, 401L, 403L, 404L}) {
    bool retry = false;
    std::string backupUrl;
    std::string description;
    manager.processGeneralRESTResponseError(status, text, retry, backupUrl, description);
  }
  manager.handleThreadEvent(text);
  return 0;
}
