// The conversation and pin notices of the server as the chat manager reads them: the "conv"
// payload of another device's change and the "data" object of a pin notice. No input may crash
// the readers; a manager without session, configuration or store changes nothing lasting.
#include <cstdint>
#include <string>

#include "src/chat/XQChatManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // It lives as long as the process, as the log it writes to does.
  static auto* const manager = new tenvik::XQChatManager(nullptr, nullptr, nullptr);
  const std::string text(reinterpret_cast<const char*>(data), size);
  manager->handleMultiDevicesConversationEvent(text);
  manager->handleMultiDevicesConversationEvent(R"({"type":"conv","data":)" + text + "}");
  manager->handlePinMessage(text);
  return 0;
}
