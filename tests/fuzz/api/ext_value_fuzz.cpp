// JSON texts of extension attributes (they arrive from other users through the server): no text
// may crash the conversion into public values or the message's attribute reader, every value
// read writes back to a text that reads as the same value, and attributes written back settle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/client/QuaroChatCoreAccess.h"
#include "foundation/XQJsonString.h"
#include "quarochat/QuaroChatMessage.h"
#include "quarochat/QuaroChatValue.h"
#include "src/message/XQMessage.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "ext_value: %s for input of %zu bytes: %s\n", what, text.size(), text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto value = quarochat::QuaroChatValue::fromJson(text)) {
    const auto written = value->toJson();
    if (!written) fail("a parsed value did not write", text);
    const auto reread = quarochat::QuaroChatValue::fromJson(*written);
    if (!reread || !(*reread == *value)) fail("a written value read back differently", text);
  }
  auto core = tenvik::XQMessage::createSendMessage("a", "b", nullptr, tenvik::XQMessage::SINGLE);
  core->setAttribute("json", tenvik::XQJsonString(text));
  core->setAttribute("text", text);
  auto message = quarochat::QuaroChatCoreAccess::initWithCoreMessage(core);
  // One write and read may change a kind (an unsigned 64-bit number comes back signed); from
  // then on the attributes must stay as they are.
  message->setExt(message->ext().value_or(quarochat::QuaroChatDictionary()));
  const quarochat::QuaroChatDictionary settled = message->ext().value_or(quarochat::QuaroChatDictionary());
  message->setExt(settled);
  if (message->ext() != settled) fail("the attributes changed on a second round trip", text);
  return 0;
}
