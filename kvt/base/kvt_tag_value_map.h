// An ordered map from four-character tag to a byte string, with its wire form (tag, u16 length,
// bytes per entry, ascending tag order) cached between changes and a log form. The handshake
// carries its sets of tagged values in these.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_tag.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class KvtTagValueMap {
 public:
  KvtTagValueMap() = default;
  // Copies the entries and shares the cached wire form.
  KvtTagValueMap(const KvtTagValueMap&) = default;
  KvtTagValueMap& operator=(const KvtTagValueMap&) = default;
  KvtTagValueMap(KvtTagValueMap&&) = default;
  KvtTagValueMap& operator=(KvtTagValueMap&&) = default;

  // Stores |value| as 4 little-endian bytes under |tag|.
  void set_tag(KvtTag tag, uint32_t value);
  // Stores the bytes of |value| under |tag|.
  void set_tag(KvtTag tag, std::string_view value);
  // Erases |tag| if present.
  void remove_tag(KvtTag tag);

  // True when |tag| is present; |out| (when not null) then views the stored bytes until the
  // entry changes.
  bool get_tag(KvtTag tag, std::string_view* out) const;
  // True when |tag| is present with exactly 4 bytes; |out| (when not null) then holds the value.
  bool get_tag(KvtTag tag, uint32_t* out) const;

  // The byte length of the wire form.
  uint64_t SerializedSize() const;

  // Points |out| at the wire form (built once per change into one exactly sized block); false
  // for a null |out| or a value too long for its 16-bit length, leaving |out| untouched.
  bool SerializeTo(memory::MemSlice* out) const;

  // Parses entries until |reader| is used up into this map, which should be empty; false on a
  // truncated entry (entries read before it stay).
  bool SerializeFrom(DataReader* reader);
  bool SerializeFrom(std::string_view bytes);
  // As above; on success keeps |slice| as the cached wire form.
  bool SerializeFrom(const memory::MemSlice& slice);

  const std::map<KvtTag, std::string>& tags() const { return tags_; }
  size_t size() const { return tags_.size(); }
  bool empty() const { return tags_.empty(); }

  // Writes one entry's log form: the tag's text, ":" and the value (4 bytes of printable ASCII
  // as characters, any other value under 7 bytes as hex, longer ones as the hex of 6 bytes and
  // "...(length)").
  static void WriteLogEntry(std::ostream& os, KvtTag tag, std::string_view value);

  // Writes the log form: "TAG:value" entries in tag order, separated by ", ".
  friend std::ostream& operator<<(std::ostream& os, const KvtTagValueMap& map);

 private:
  std::map<KvtTag, std::string> tags_;
  mutable memory::MemSlice cached_;
};

}  // namespace quaro::kvt
