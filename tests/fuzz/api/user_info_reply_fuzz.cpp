// Texts the public API reads back: the user-attribute replies of the core. No input may crash a
// reader, and every user read from a list carries the id it is listed under.
#include <cstdint>
#include <string>

#include "api/user/QuaroChatUserInfoManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quaro::QuaroChatUserInfoManager::convertStringToUserInfo(text);
  for (const auto& [id, info] : quaro::QuaroChatUserInfoManager::convertStringToUserInfos(text)) {
    if (info.userId != id) __builtin_trap();
  }
  return 0;
}
