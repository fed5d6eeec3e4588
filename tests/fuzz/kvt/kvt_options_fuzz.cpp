// Parses arbitrary bytes as an option map: a successful parse re-serialises to a form that parses
// to the same map, with the size the map keeps for itself.
#include <cstddef>
#include <cstdint>

#include "kvt/base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quaro::kvt::Options options;
  if (!options.SerializeFrom(data, size)) return 0;
  std::vector<uint8_t> bytes;
  if (!options.SerializeTo(&bytes) || bytes.size() != options.SerializedSize() || bytes.size() > size) {
    __builtin_trap();
  }
  quaro::kvt::Options again;
  if (!again.SerializeFrom(bytes) || !(again == options)) __builtin_trap();
  options.ToDebugString();
  return 0;
}
