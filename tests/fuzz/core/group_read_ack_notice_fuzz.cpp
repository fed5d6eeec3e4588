// The reader of the group read-count notice text: no text may crash it, and every pair it gives
// names a message id that stands in the text as it is. An id written with JSON escapes reads
// back decoded, so the id is looked for only in a text without escapes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/chat/XQChatManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool escaped = text.find('\\') != std::string::npos;
  for (const auto& [messageId, count] : tenvik::XQChatManager::parseGroupReadAckNotice(text)) {
    (void)count;
    if (!escaped && text.find(messageId) == std::string::npos) std::abort();
  }
  return 0;
}
