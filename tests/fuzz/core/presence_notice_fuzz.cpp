// The reader of presence notices and presence records: no notice text may crash it. Without a
// session the manager reads the notice and posts nothing.
#include <cstdint>
#include <string>

#include "src/presence/XQPresenceManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tenvik::XQPresenceManager manager(nullptr, nullptr);
  manager.onReceivePresence(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
