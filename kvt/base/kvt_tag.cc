/*
 * Renders tags as readable text and searches tag lists by linear scan, with the caller's list
 * order deciding which match wins.
 */
#include "kvt/base/kvt_tag.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "transport/base/string_utils.h"

namespace quaro::kvt {

std::string KvtTagToString(KvtTag tag) {
  if (tag == 0) return "0";
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  std::string shown = bytes;
  const auto last = static_cast<uint8_t>(shown[3]);
  // Only the displayed copy gets the blank: 0x00434241 shows as "ABC ", while the hex fallback
  // below still reports the true last byte.
  if (last == 0x00 || last == 0xFF) shown[3] = ' ';
  if (IsPrintableAscii(shown)) return shown;
  return base::BinaryToHexString(bytes);
}

bool FindMutualKvtTag(const KvtTagVector& first, const KvtTagVector& second, KvtTag* out_tag,
                      size_t* out_index) {
  // The outer loop runs over first, so its preference wins: {A, B} against {B, A} yields A with
  // index 1.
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
