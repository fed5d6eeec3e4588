// The configuration files ("xq_config.json", "xq_ap_config.json", "xq_appid_appkey.json") as
// read from the work folder: no input may crash the reader, writing what it accepted gives a
// file that reads back to the same settings (doubles to within their last digits), and the
// access-point address entries decode without harm.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/XQEncryptUtils.h"
#include "src/config/XQConfigFileCodec.h"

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
  const XQConfigFileCodec::ConfigMap map = toMap(first);
  XQConfigFileCodec::Decoded second;
  if (!XQConfigFileCodec::decode(XQConfigFileCodec::encode(map), second)) std::abort();
  const XQConfigFileCodec::ConfigMap reread = toMap(second);
  if (reread.size() != map.size()) std::abort();
  for (const auto& [key, value] : map.copy()) {
    const auto found = reread.find(key);
    if (found == reread.end()) std::abort();
    const tenvik::XQAttributeValue& back = *found->second;
    if (back.typeCode() != value->typeCode()) std::abort();
    if (value->is<double>()) {
      const double a = value->value<double>();
      const double b = back.value<double>();
      if (std::fabs(a - b) > 1e-12 * std::fabs(a) && std::fabs(a - b) > 1e-300) std::abort();
    } else if (value->is<std::vector<std::string>>()) {
      if (back.value<std::vector<std::string>>() != value->value<std::vector<std::string>>()) std::abort();
    } else if (back.text() != value->text()) {
      std::abort();
    }
  }
  return 0;
}
