// The configuration files ("xq_config.json", "xq_ap_config.json", "xq_appid_appkey.json") as
// read from the work folder: no input may crash the reader, writing what it accepted gives a
// file that reads back to the same settings (the second write equals the first), and the
// access-point address entries decode without harm.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/XQConfigFileCodec.h"
#include "src/utils/XQEncryptUtils.h"

namespace {

using tenvik::XQConfigFileCodec;

// The settings of |decoded| in a map, later members of a key replacing earlier ones.
XQConfigFileCodec::ConfigMap toMap(const XQConfigFileCodec::Decoded& decoded) {
  XQConfigFileCodec::ConfigMap map;
  for (const auto& [key, value] : decoded.members) {
    map.insert_or_assign(key, std::make_shared<tenvik::XQAttributeValue>(value));
  }
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  XQConfigFileCodec::Decoded first;
  if (!XQConfigFileCodec::decode(text, first)) return 0;
  for (const auto& [key, value] : first.members) {
    for (const std::string& entry : value.value<std::vector<std::string>>()) {
      std::unique_ptr<unsigned char[]> bytes;
      size_t length = 0;
      tenvik::XQEncryptUtils::b64Decode(entry, bytes, length);
    }
  }
  const std::string written = XQConfigFileCodec::encode(toMap(first));
  XQConfigFileCodec::Decoded second;
  if (!XQConfigFileCodec::decode(written, second)) std::abort();
  if (XQConfigFileCodec::encode(toMap(second)) != written) std::abort();
  return 0;
}
