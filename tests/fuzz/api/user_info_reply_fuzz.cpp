// Texts the public API reads back: the user-attribute replies of the core and the archive text of
// a silent-mode result. No input may crash a reader; an archive that reads writes a text that
// reads back to the same text.
#include <cstdint>
#include <string>

#include "api/platform/QuaroChatCoder.h"
#include "api/user/QuaroChatSilentModeResult.h"
#include "api/user/QuaroChatUserInfoManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quaro::QuaroChatUserInfoManager::convertStringToUserInfo(text);
  for (const auto& [id, info] : quaro::QuaroChatUserInfoManager::convertStringToUserInfos(text)) {
    if (info.userId != id) __builtin_trap();
  }
  const auto coder = quaro::QuaroChatCoder::fromArchivedText(text);
  if (!coder) return 0;
  quaro::QuaroChatSilentModeResult::initWithCoder(*coder);
  const std::string archived = coder->archivedText();
  const auto again = quaro::QuaroChatCoder::fromArchivedText(archived);
  if (!again || again->archivedText() != archived) __builtin_trap();
  return 0;
}
