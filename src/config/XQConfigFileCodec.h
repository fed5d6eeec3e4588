#pragma once
// The JSON form of the configuration files ("xq_config.json", "xq_ap_config.json",
// "xq_appid_appkey.json"): one object whose members are a map's keys and whose values are the
// settings as JSON values. The configuration manager reads and writes its files through it.
//
// Reading accepts any object and types each member: string -> text, true/false -> bool, an
// integer within int32 -> int32, a number with a fraction or exponent or an integer beyond 64
// bits -> double, any other integer within int64 -> int64, an array -> list of its strings
// (other elements skipped; an empty list is dropped). Other members (null, object, an integer
// beyond int64 that fits 64 unsigned bits) are refused by their JSON type number.
//
// Writing gives, keys in map order: "{", then per member a newline, four spaces, the key as a
// JSON string, ":" and the compact value, members separated by ","; a newline and "}" after the
// last; "{}" for an empty map; no final newline.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQMap.h"

namespace tenvik {

class XQConfigFileCodec {
 public:
  using ConfigMap = XQMap<std::string, std::shared_ptr<XQAttributeValue>>;

  // JSON type numbers of refused members, as the log names them.
  static constexpr int kJsonNull = 0;
  static constexpr int kJsonObject = 3;
  static constexpr int kJsonNumber = 6;

  // What one file holds: its settings in file order and the JSON type numbers of the members
  // that could not be read as a setting.
  struct Decoded {
    std::vector<std::pair<std::string, XQAttributeValue>> members;
    std::vector<std::pair<std::string, int>> refused;
  };

  XQConfigFileCodec() = delete;

  // Reads the file |text| into |decoded|; false when it does not parse or its root is not an
  // object.
  static bool decode(const std::string& text, Decoded& decoded);
  // The file text of |map|, taken under the map's lock; the keys of values that cannot be
  // written as JSON go to |unwritable| (when given) and are left out.
  static std::string encode(const ConfigMap& map, std::vector<std::string>* unwritable = nullptr);
};

}  // namespace tenvik
