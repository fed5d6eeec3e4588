// The byte form of the key store's maps: no input may crash the reader, and whatever it accepts
// encodes back to exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/platform/XQKeyStoreCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  tenvik::XQKeyStoreCodec::Entries entries;
  if (tenvik::XQKeyStoreCodec::decode(bytes, entries) && tenvik::XQKeyStoreCodec::encode(entries) != bytes) {
    std::abort();
  }
  return 0;
}
