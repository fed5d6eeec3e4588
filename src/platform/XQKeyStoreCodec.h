#pragma once
// The byte form of a map of names to byte strings, used for the key chain dictionary inside an
// item and for the items inside the sealed key store file: a 32-bit count, then per entry a
// 32-bit length and the name, a 32-bit length and the value (big-endian lengths).
#include <map>
#include <string>

namespace tenvik {

class XQKeyStoreCodec {
 public:
  using Entries = std::map<std::string, std::string>;

  XQKeyStoreCodec() = delete;

  // Returns the byte form of |entries|.
  static std::string encode(const Entries& entries);
  // Reads |bytes| into |entries|; false, with |entries| empty, when the bytes are not exactly
  // one well-formed map.
  static bool decode(const std::string& bytes, Entries& entries);
};

}  // namespace tenvik
