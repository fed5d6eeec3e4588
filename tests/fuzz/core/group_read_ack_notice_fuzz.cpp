// The reader of the group read-count notice text: no text may crash it, and every pair it gives
// names a message id that stands in the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/chat/XQChatManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [messageId, count] : tenvik::XQChatManager::parseGroupReadAckNotice(text)) {
    (void)count;
    if (text.find(messageId) == std::string::npos) std::abort();
  }
  return 0;
}
