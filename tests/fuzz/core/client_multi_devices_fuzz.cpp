// The notices of the user's other devices as the client object reads them: the notification
// setting change list and the roaming-delete payload. No input may crash the readers, and the
// change list names conversations only when it is a JSON array.
#include <cstdint>
#include <map>
#include <string>

#include "src/client/XQChatClientImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A client that was never started: nothing is applied and no listener is called, only read.
  // It lives as long as the process, as the log it writes to does.
  static auto* const client = new tenvik::XQChatClientImpl();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, tenvik::XQConversation::XQConversationType> conversations;
  const bool notify = client->parserOtherDevicesConversationSilentMode(text, conversations);
  if (notify && (text.empty() || text.find('[') == std::string::npos)) __builtin_trap();
  if (!conversations.empty() && text.find('[') == std::string::npos) __builtin_trap();
  client->handleMultiDevicesUndisturbEvent(text);
  client->handleMultiDevicesRoamingDeleteEvent(text);
  return 0;
}
