// The push configuration reply as the server sends it: no input may crash the reader, and the
// settings it accepted always turn into request parameters.
#include <cstdint>
#include <string>

#include "src/message/XQPushConfigs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto configs = tenvik::XQPushConfigs::pushConfigsFromString(text);
  if (!configs) return 0;
  const auto parameters = configs->toParametersWithoutIgnoredGroupIds();
  if (parameters.size() > 5) __builtin_trap();
  for (const std::string& id : configs->getIgnoredGroupIds()) {
    if (id.empty()) __builtin_trap();
  }
  for (const std::string& id : configs->getIgnoreUIds()) {
    if (id.empty()) __builtin_trap();
  }
  return 0;
}
