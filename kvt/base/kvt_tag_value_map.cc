#include "kvt/base/kvt_tag_value_map.h"

#include <cstring>

#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_logging.h"
#include "transport/base/string_utils.h"

namespace quaro::kvt {

namespace {
void WriteHex(std::ostream& os, std::string_view bytes) {
  os << base::BinaryToHexString(strings::StringPiece(bytes.data(), bytes.size()));
}
}  // namespace

void KvtTagValueMap::set_tag(KvtTag tag, uint32_t value) {
  char bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  set_tag(tag, std::string_view(bytes, sizeof(bytes)));
}

void KvtTagValueMap::set_tag(KvtTag tag, std::string_view value) {
  tags_[tag].assign(value.data(), value.size());
  cached_.Reset();
}

void KvtTagValueMap::remove_tag(KvtTag tag) {
  tags_.erase(tag);
  cached_.Reset();
}

bool KvtTagValueMap::get_tag(KvtTag tag, std::string_view* out) const {
  const auto it = tags_.find(tag);
  if (it == tags_.end()) return false;
  if (out != nullptr) *out = it->second;
  return true;
}

bool KvtTagValueMap::get_tag(KvtTag tag, uint32_t* out) const {
  const auto it = tags_.find(tag);
  if (it == tags_.end() || it->second.size() != sizeof(uint32_t)) return false;
  if (out != nullptr) std::memcpy(out, it->second.data(), sizeof(uint32_t));
  return true;
}

uint64_t KvtTagValueMap::SerializedSize() const {
  if (cached_.Buffer() != nullptr) return cached_.Length();
  uint64_t size = 0;
  for (const auto& [tag, value] : tags_) size += sizeof(uint32_t) + sizeof(uint16_t) + value.size();
  return size;
}

bool KvtTagValueMap::SerializeTo(memory::MemSlice* out) const {
  if (out == nullptr) return false;
  if (cached_.Buffer() != nullptr) {
    *out = cached_;
    return true;
  }
  const uint64_t size = SerializedSize();
  if (size > memory::MemSlice::kMaxWholeBlockView) return false;
  memory::MemBufPtr block(memory::MemBuf::Create(static_cast<uint32_t>(size)));
  DataWriter writer(block->Data(), size);
  for (const auto& [tag, value] : tags_) {
    if (!writer.WriteValue(tag) || !writer.WriteStringWithSize(value)) return false;
  }
  memory::MemSlice slice(block.release(), static_cast<uint32_t>(size));
  cached_ = slice;
  *out = std::move(slice);
  return true;
}

bool KvtTagValueMap::SerializeFrom(DataReader* reader) {
  // Parsed entries change the map, so a cached wire form no longer describes it.
  cached_.Reset();
  while (!reader->IsDoneReading()) {
    KvtTag tag = 0;
    std::string_view value;
    if (!reader->ReadValue(&tag) || !reader->ReadStringWithSize(&value)) return false;
    tags_[tag].assign(value.data(), value.size());
  }
  return true;
}

bool KvtTagValueMap::SerializeFrom(std::string_view bytes) {
  DataReader reader(bytes.data(), bytes.size());
  return SerializeFrom(&reader);
}

bool KvtTagValueMap::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice);
  if (!SerializeFrom(&reader)) return false;
  // The input is the wire form only when the map started empty, as parsing expects.
  if (SerializedSize() == slice.Length()) cached_ = slice;
  return true;
}

void KvtTagValueMap::WriteLogEntry(std::ostream& os, KvtTag tag, std::string_view value) {
  os << KvtTagToString(tag) << ":";
  // Four bytes are most often a tag or a short name: shown as characters when all are printable
  // ASCII, as tags are. Any other value is a peer's bytes a log line must not carry raw.
  if (value.size() == 4 && IsPrintableAscii(value)) {
    os << value;
  } else if (value.size() < 7) {
    WriteHex(os, value);
  } else {
    WriteHex(os, value.substr(0, 6));
    os << "...(" << value.size() << ")";
  }
}

std::ostream& operator<<(std::ostream& os, const KvtTagValueMap& map) {
  bool first = true;
  for (const auto& [tag, value] : map.tags_) {
    if (!first) os << ", ";
    first = false;
    KvtTagValueMap::WriteLogEntry(os, tag, value);
  }
  return os;
}

}  // namespace quaro::kvt
