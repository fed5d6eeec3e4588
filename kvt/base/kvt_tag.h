// Four-character tags packed into a u32 (first character in the low byte), with which the kvt
// handshake names its algorithms, parameters and messages, and helpers over tag lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaro::kvt {

using KvtTag = uint32_t;
// Tags in order of preference.
using KvtTagVector = std::vector<KvtTag>;

// Returns the tag whose bytes, least significant first, are |a|, |b|, |c| and |d|.
constexpr KvtTag MakeKvtTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Returns |tag| as its four characters (a trailing NUL or 0xFF as a blank) when they are
// printable ASCII, else as the hex of its bytes least significant first; tag 0 gives "0".
std::string KvtTagToString(KvtTag tag);

// Returns true when |first| and |second| share a tag; then |out_tag| is the first such tag in
// |first|'s order and |out_index| (when not null) its position in |second|.
bool FindMutualKvtTag(const KvtTagVector& first, const KvtTagVector& second, KvtTag* out_tag,
                      size_t* out_index = nullptr);

// Returns whether |tags| holds |tag|.
bool ContainsKvtTag(const KvtTagVector& tags, KvtTag tag);

}  // namespace quaro::kvt
