// The byte form of the key store's maps: no input may crash the reader, and whatever it accepts
// encodes back to bytes of the same length that read as the same map. The writer puts the names
// in order; a reader takes them in any order, so the bytes match only for ordered input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/platform/XQKeyStoreCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  tenvik::XQKeyStoreCodec::Entries entries;
  if (!tenvik::XQKeyStoreCodec::decode(bytes, entries)) return 0;
  const std::string encoded = tenvik::XQKeyStoreCodec::encode(entries);
  tenvik::XQKeyStoreCodec::Entries again;
  if (encoded.size() != bytes.size() || !tenvik::XQKeyStoreCodec::decode(encoded, again) || again != entries) {
    std::abort();
  }
  if (tenvik::XQKeyStoreCodec::encode(again) != encoded) std::abort();
  return 0;
}
