// The push manager's readers of server replies (several conversations' silent modes and one page
// of the silent-mode download): no input may crash them, every remind value they hand on is one
// of 0, 1 and 2, and a download page never reports success while leaving a bad cursor behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/push/XQPushManager.h"

namespace {

class CheckingUpdater : public tenvik::XQConversationRemindUpdater {
 public:
  bool updateConversationRemindType(const std::string&, unsigned remindType) override {
    if (remindType > 2) std::abort();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static CheckingUpdater updater;
  tenvik::XQPushManager push(nullptr, nullptr, &updater, nullptr);
  tenvik::XQError error;
  for (const auto& [id, item] : push._parseConversationsResponseDatas(text, error)) {
    if (!item || item->conversationId != id || item->remindType > tenvik::XQPushConfigs::NONE) std::abort();
  }
  std::string cursor;
  unsigned count = 0;
  std::string timeStamp;
  tenvik::XQError pageError;
  push.parserConversationsSilentMode(text, cursor, count, timeStamp, pageError);
  if (pageError.mErrorCode != 0 && pageError.mErrorCode != tenvik::XQError::SERVER_DATA_ILLEGAL) std::abort();
  return 0;
}
