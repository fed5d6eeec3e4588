#include "kvt/base/kvt_tag.h"

#include <algorithm>
#include <cctype>

namespace quaro::kvt {

std::string KvtTagToString(KvtTag tag) {
  if (tag == 0) return "0";
  char chars[4];
  for (int i = 0; i < 4; ++i) chars[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  const auto last = static_cast<uint8_t>(chars[3]);
  if (last == 0x00 || last == 0xFF) chars[3] = ' ';
  const bool printable = std::all_of(std::begin(chars), std::end(chars), [](char c) {
    return std::isprint(static_cast<unsigned char>(c)) != 0;
  });
  if (printable) return std::string(chars, 4);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(8);
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>((tag >> (8 * i)) & 0xFF);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

bool FindMutualKvtTag(const KvtTagVector& first, const KvtTagVector& second, KvtTag* out_tag,
                      size_t* out_index) {
  for (KvtTag tag : first) {
    const auto it = std::find(second.begin(), second.end(), tag);
    if (it == second.end()) continue;
    if (out_tag != nullptr) *out_tag = tag;
    if (out_index != nullptr) *out_index = static_cast<size_t>(it - second.begin());
    return true;
  }
  return false;
}

bool ContainsKvtTag(const KvtTagVector& tags, KvtTag tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace quaro::kvt
