/*
 * Builds, caches, writes and parses the handshake datagram. Setters record an optional block
 * together with its flag, and those flags decide what SerializedSize counts, SerializeTo writes
 * and SerializeFrom reads, so all three must agree on the fields and their order. The wire form is
 * kept in cached_: SerializeTo and a successful SerializeFrom fill it, and a change through a
 * setter or IncrementPktNo drops it.
 */
#include "kvt/protocol/initial_packet.h"

#include <cstring>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_tag_value_map.h"
#include "transport/base/string_utils.h"

namespace quaro::kvt {

// The number moves above the low 8 bits, which start at zero, so bit 0 is clear and no connection
// id is announced: packet 5 gives 0x500. Only the low 24 bits of either number survive.
InitialPacket::InitialPacket(uint32_t packet_number, uint16_t client_value, uint32_t ack_packet_number)
    : header_word_(packet_number << 8), client_value_(client_value), ack_packet_number_(ack_packet_number & 0xFFFFFF) {}

void InitialPacket::set_opt(std::vector<uint8_t> option) {
  // Returning before SetFlag keeps the flag off, so no zero-length block is written and the cached
  // wire form stays valid.
  if (option.empty()) return;
  opt_ = std::move(option);
  SetFlag(kOptionFlag);
}

void InitialPacket::set_early_data(std::vector<uint8_t> early_data) {
  if (early_data.empty()) return;
  early_data_ = std::move(early_data);
  SetFlag(kEarlyDataFlag);
}

void InitialPacket::set_tag(KvtTag tag, uint32_t value) {
  char bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  // The length is passed explicitly because the value may contain zero bytes, as the number 1
  // does.
  set_tag(tag, std::string_view(bytes, sizeof(bytes)));
}

void InitialPacket::set_tag(KvtTag tag, std::string_view value) {
  tags_[tag].assign(value.data(), value.size());
  SetFlag(kTagsFlag);
}

bool InitialPacket::get_tag(KvtTag tag, std::string_view* out) const {
  const auto it = tags_.find(tag);
  if (it == tags_.end()) return false;
  // The view points into the map's own string, so it must not be used after this tag is set again
  // or the packet is destroyed.
  if (out != nullptr) *out = it->second;
  return true;
}

bool InitialPacket::get_tag(KvtTag tag, uint32_t* out) const {
  const auto it = tags_.find(tag);
  if (it == tags_.end() || it->second.size() != sizeof(uint32_t)) return false;
  if (out != nullptr) std::memcpy(out, it->second.data(), sizeof(uint32_t));
  return true;
}

void InitialPacket::set_connection_id(uint64_t id) {
  header_word_ |= kConnectionIdBit;
  connection_id_ = id;
  // The connection id bit lives in the header word, not in flags_, so SetFlag does not drop the
  // cache for it.
  cached_.Reset();
}

void InitialPacket::IncrementPktNo() {
  // The low 8 bits stay while the number grows modulo 2^24: 0x00000502 becomes 0x00000602, and
  // 0xFFFFFF02 becomes 0x00000002.
  header_word_ = (header_word_ & 0xFF) | ((((header_word_ >> 8) + 1) & 0xFFFFFF) << 8);
  cached_.Reset();
}

uint64_t InitialPacket::SerializedSize() const {
  if (cached_.Buffer() != nullptr) return cached_.Length();
  // Header word 4, client value 2, flags 2 and acknowledged number 4 bytes. A single tag with a
  // 4-byte value adds 1 for the count and 4 + 2 + 4 for the entry, 23 in all.
  uint64_t size = 12;
  if (has_connection_id()) size += 8;
  if (flags_ & kOptionFlag) size += 1 + opt_.size();
  if (flags_ & kEarlyDataFlag) size += 2 + early_data_.size();
  if (flags_ & kTagsFlag) {
    size += 1;
    for (const auto& [tag, value] : tags_) size += 6 + value.size();
  }
  return size;
}

bool InitialPacket::SerializeTo(memory::MemSlice* out) const {
  if (out == nullptr) return false;
  if (cached_.Buffer() != nullptr) {
    *out = cached_;
    return true;
  }
  // Blocks longer than their length fields cannot be described.
  if (opt_.size() > kMaxOptionBlockSize || early_data_.size() > UINT16_MAX || tags_.size() > UINT8_MAX) return false;
  const uint64_t size = SerializedSize();
  // Checked while the size is still 64 bits wide, before the casts to uint32_t below could cut it.
  if (size > memory::MemSlice::kMaxWholeBlockView) return false;
  memory::MemBufPtr block(memory::MemBuf::Create(static_cast<uint32_t>(size)));
  DataWriter writer(block->Data(), size);
  bool ok = writer.WriteValue(header_word_);
  if (ok && has_connection_id()) ok = writer.WriteValue(connection_id_);
  ok = ok && writer.WriteValue(client_value_) && writer.WriteValue(flags_) && writer.WriteValue(ack_packet_number_);
  if (ok && (flags_ & kOptionFlag)) {
    ok = writer.WriteValue(static_cast<uint8_t>(opt_.size())) && writer.WriteBytes(opt_.data(), opt_.size());
  }
  if (ok && (flags_ & kEarlyDataFlag)) {
    ok = writer.WriteValue(static_cast<uint16_t>(early_data_.size())) &&
         writer.WriteBytes(early_data_.data(), early_data_.size());
  }
  if (ok && (flags_ & kTagsFlag)) {
    ok = writer.WriteValue(static_cast<uint8_t>(tags_.size()));
    for (const auto& [tag, value] : tags_) ok = ok && writer.WriteValue(tag) && writer.WriteStringWithSize(value);
  }
  if (!ok || writer.length() != size) return false;
  memory::MemSlice slice(block.release(), static_cast<uint32_t>(size));
  cached_ = slice;
  *out = std::move(slice);
  return true;
}

bool InitialPacket::SerializeFrom(const memory::MemSlice& slice) {
  // Dropped first, so that a failed parse cannot leave the old wire form beside partly overwritten
  // fields.
  cached_.Reset();
  DataReader reader(slice);
  if (!reader.ReadValue(&header_word_)) return false;
  if (has_connection_id() && !reader.ReadValue(&connection_id_)) return false;
  if (!reader.ReadValue(&client_value_) || !reader.ReadValue(&flags_) || !reader.ReadValue(&ack_packet_number_)) {
    return false;
  }
  if (flags_ & kOptionFlag) {
    uint8_t size = 0;
    if (!reader.ReadValue(&size)) return false;
    opt_.resize(size);
    if (!reader.ReadBytes(opt_.data(), size)) return false;
  }
  if (flags_ & kEarlyDataFlag) {
    uint16_t size = 0;
    if (!reader.ReadValue(&size)) return false;
    early_data_.resize(size);
    if (!reader.ReadBytes(early_data_.data(), size)) return false;
  }
  if (flags_ & kTagsFlag) {
    uint8_t count = 0;
    if (!reader.ReadValue(&count)) return false;
    for (uint8_t i = 0; i < count; ++i) {
      KvtTag tag = 0;
      std::string_view value;
      if (!reader.ReadValue(&tag) || !reader.ReadStringWithSize(&value)) return false;
      // The bytes are copied, so the entry does not depend on the datagram; a repeated tag keeps
      // its last value.
      tags_[tag].assign(value.data(), value.size());
    }
  }
  if (!reader.IsDoneReading()) return false;
  // From here SerializeTo returns the received bytes themselves until the packet is changed.
  cached_ = slice;
  return true;
}

bool operator==(const InitialPacket& a, const InitialPacket& b) {
  return a.header_word_ == b.header_word_ && a.client_value_ == b.client_value_ && a.flags_ == b.flags_ &&
         a.ack_packet_number_ == b.ack_packet_number_ && a.opt_ == b.opt_ && a.early_data_ == b.early_data_ &&
         a.tags_.size() == b.tags_.size();
}

std::ostream& operator<<(std::ostream& os, const InitialPacket& packet) {
  os << packet.packet_number();
  if (packet.flags_ & InitialPacket::kSyn) os << "|syn";
  if (packet.flags_ & InitialPacket::kAck) os << "|ack:" << packet.ack_packet_number_;
  if (packet.flags_ & InitialPacket::kRst) os << "|rst";
  os << ", early data: " << packet.early_data_.size() << ", tags: ";
  bool first = true;
  for (const auto& [tag, value] : packet.tags_) {
    if (!first) os << ", ";
    first = false;
    if (tag == MakeKvtTag('P', 'E', 'I', 'D') && value.size() == 4) {
      os << KvtTagToString(tag) << ":" << base::BinaryToHexString(strings::StringPiece(value.data(), value.size()));
    } else {
      KvtTagValueMap::WriteLogEntry(os, tag, value);
    }
  }
  if (packet.has_connection_id()) os << ", CID: " << packet.connection_id_;
  return os;
}

}  // namespace quaro::kvt
