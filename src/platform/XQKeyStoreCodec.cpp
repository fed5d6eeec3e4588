/*
 * Turns a map of names to values into length-prefixed bytes and back. Encoding appends each length
 * and text in map order; decoding walks one offset through the bytes, and the two take helpers
 * move it only past bytes they have found to be there.
 */
#include "src/platform/XQKeyStoreCodec.h"

#include <cstdint>

namespace tenvik {

namespace {

void putLength(std::string& out, size_t length) {
  const auto value = static_cast<uint32_t>(length);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

bool takeLength(const std::string& bytes, size_t& offset, uint32_t& value) {
  // Subtracting, instead of adding 4 to the offset, keeps the check from overflowing; the offset
  // never passes the size.
  if (bytes.size() - offset < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  offset += 4;
  return true;
}

bool takeText(const std::string& bytes, size_t& offset, std::string& text) {
  uint32_t length = 0;
  if (!takeLength(bytes, offset, length) || bytes.size() - offset < length) return false;
  text.assign(bytes, offset, length);
  offset += length;
  return true;
}

}  // namespace

std::string XQKeyStoreCodec::encode(const Entries& entries) {
  std::string out;
  putLength(out, entries.size());
  for (const auto& [name, value] : entries) {
    putLength(out, name.size());
    out += name;
    putLength(out, value.size());
    out += value;
  }
  return out;
}

bool XQKeyStoreCodec::decode(const std::string& bytes, Entries& entries) {
  entries.clear();
  size_t offset = 0;
  uint32_t count = 0;
  if (!takeLength(bytes, offset, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    std::string value;
    if (!takeText(bytes, offset, name) || !takeText(bytes, offset, value)) {
      entries.clear();
      return false;
    }
    entries[std::move(name)] = std::move(value);
  }
  // Bytes left over fail here, and so does a repeated name: two entries named "a" leave one map
  // entry against a count of 2.
  if (offset != bytes.size() || entries.size() != count) {
    entries.clear();
    return false;
  }
  return true;
}

}  // namespace tenvik
