// Decodes arbitrary bytes as a client's option block; a decoded record that encodes again must
// decode from its own bytes (floats may lose a hundredth on the way: the wire keeps value x 100
// truncated).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvt/base/kvt_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quaro::kvt::KvtConfig config;
  if (!config.SerializeFrom(std::vector<uint8_t>(data, data + size))) return 0;
  std::vector<uint8_t> bytes;
  if (!config.SerializeTo(&bytes)) return 0;  // e.g. a decoded float that cannot be sent again
  quaro::kvt::KvtConfig again;
  if (!again.SerializeFrom(bytes)) __builtin_trap();
  again.ToDebugString();
  return 0;
}
