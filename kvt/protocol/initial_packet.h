// The handshake datagram: header word (bit 0 clear), optional connection id, client value,
// handshake flags, acknowledged packet number, and optional option block (the client's
// KvtConfig), early data and tag/value list. Never encrypted as a whole. The handshake
// (client hello, server hello, resets) makes and reads these.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/kvt_tag.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class InitialPacket {
 public:
  static constexpr uint16_t kSyn = 0x01;
  static constexpr uint16_t kAck = 0x02;
  static constexpr uint16_t kRst = 0x04;
  static constexpr uint16_t kOptionFlag = 0x08;
  static constexpr uint16_t kEarlyDataFlag = 0x10;
  static constexpr uint16_t kTagsFlag = 0x20;
  static constexpr uint32_t kConnectionIdBit = 0x02;
  // The option block's length travels in one byte.
  static constexpr size_t kMaxOptionBlockSize = 255;

  // The all-zero packet.
  InitialPacket() = default;
  // Packet |packet_number| with |client_value|, acknowledging |ack_packet_number|.
  InitialPacket(uint32_t packet_number, uint16_t client_value, uint32_t ack_packet_number);

  void set_syn() { SetFlag(kSyn); }
  void set_ack() { SetFlag(kAck); }
  void set_rst() { SetFlag(kRst); }
  // A non-empty |option| becomes the option block; an empty one changes nothing.
  void set_opt(std::vector<uint8_t> option);
  // Non-empty |early_data| becomes the early-data block; an empty one changes nothing.
  void set_early_data(std::vector<uint8_t> early_data);
  // Stores |value| (4 little-endian bytes) under |tag|.
  void set_tag(KvtTag tag, uint32_t value);
  // Stores the bytes |value| under |tag|.
  void set_tag(KvtTag tag, std::string_view value);
  // True when |tag| is present; |out| (when not null) views its bytes.
  bool get_tag(KvtTag tag, std::string_view* out) const;
  // True when |tag| is present with 4 bytes; |out| (when not null) holds the value.
  bool get_tag(KvtTag tag, uint32_t* out) const;
  // Sets header bit 1 and the connection id |id|.
  void set_connection_id(uint64_t id);
  // Adds one to the packet number, wrapping to 0 after 16777215.
  void IncrementPktNo();

  // Whether this packet differs from the all-zero one.
  bool IsInitialized() const { return !(*this == InitialPacket()); }

  uint64_t SerializedSize() const;
  // Points |out| at the wire form (cached until the next change); false for a null |out| or a
  // block too long for its length field.
  bool SerializeTo(memory::MemSlice* out) const;
  // Parses a received handshake datagram, which must end exactly after its last block; on
  // success |slice| becomes the cached wire form.
  bool SerializeFrom(const memory::MemSlice& slice);

  uint32_t header_word() const { return header_word_; }
  uint32_t packet_number() const { return header_word_ >> 8; }
  uint64_t connection_id() const { return connection_id_; }
  bool has_connection_id() const { return (header_word_ & kConnectionIdBit) != 0; }
  uint16_t client_value() const { return client_value_; }
  uint16_t flags() const { return flags_; }
  uint32_t ack_packet_number() const { return ack_packet_number_; }
  const std::vector<uint8_t>& opt() const { return opt_; }
  const std::vector<uint8_t>& early_data() const { return early_data_; }
  const std::map<KvtTag, std::string>& tags() const { return tags_; }

  // Equal header words, client values, flags, acknowledged numbers, blocks and tag counts (tag
  // values are not compared).
  friend bool operator==(const InitialPacket& a, const InitialPacket& b);
  friend std::ostream& operator<<(std::ostream& os, const InitialPacket& packet);

 private:
  void SetFlag(uint16_t flag) {
    flags_ |= flag;
    cached_.Reset();
  }

  uint32_t header_word_ = 0;
  uint64_t connection_id_ = 0;
  uint16_t client_value_ = 0;
  uint16_t flags_ = 0;
  uint32_t ack_packet_number_ = 0;
  std::vector<uint8_t> opt_;
  std::vector<uint8_t> early_data_;
  std::map<KvtTag, std::string> tags_;
  mutable memory::MemSlice cached_;
};

}  // namespace quaro::kvt
