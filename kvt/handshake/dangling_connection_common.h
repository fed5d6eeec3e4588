#pragma once
// What the client's and the server's dangling connections share: the handshake packet flags and
// tags they test, the copies they send, their back-off arithmetic and their packet serialisation.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "kvt/base/packet_number.h"
#include "kvt/handshake/handshake_tags.h"
#include "kvt/protocol/initial_packet.h"
#include "transport/memory/mem_slice.h"
#include "transport/time/time.h"

namespace quaro::kvt::dangling {

inline constexpr uint32_t kPacketNumberMask = 0xFFFFFF;
inline constexpr uint32_t kMaxCopies = 3;
inline constexpr time::Time::Delta kDisabledBackoffPeriod = time::Time::Delta::FromMilliseconds(200);
// The RTT estimates a client names in a zero-RTT hello (ERTT), chosen by its connect parameters'
// RTT hint, ascending. A server believes no estimate above the last.
inline constexpr int64_t kRttEstimatesUs[] = {5000, 100000, 250000};
inline constexpr time::Time::Delta kLargestRttEstimate =
    time::Time::Delta::FromMicroseconds(kRttEstimatesUs[std::size(kRttEstimatesUs) - 1]);

inline bool HasTag(const InitialPacket& packet, KvtTag tag) {
  return packet.get_tag(tag, static_cast<std::string_view*>(nullptr));
}
inline bool HasSyn(const InitialPacket& packet) { return (packet.flags() & InitialPacket::kSyn) != 0; }
inline bool HasAck(const InitialPacket& packet) { return (packet.flags() & InitialPacket::kAck) != 0; }
inline bool HasRst(const InitialPacket& packet) { return (packet.flags() & InitialPacket::kRst) != 0; }

// The number of the first piece of the hello whose piece |index| is numbered |packet_number|: the
// pieces of one hello carry consecutive 24-bit numbers, which may wrap within the hello.
inline uint32_t FirstPieceNumber(uint32_t packet_number, uint32_t index) {
  return (packet_number - index) & kPacketNumberMask;
}

// Whether |packet| acknowledges |last_sent|, the last handshake packet this side sent (a hello sent
// in pieces: any of its pieces, numbered consecutively, their count in the low byte of PEID). The
// numbers are drawn at random, so only a peer that received that packet can name one of them.
inline bool AcknowledgesLastSent(const InitialPacket& last_sent, const InitialPacket& packet) {
  if (!HasAck(packet)) return false;
  uint32_t pieces = 0;
  const uint32_t count = last_sent.get_tag(kPEID, &pieces) ? std::max<uint32_t>(pieces & 0xFF, 1) : 1;
  // How far the acknowledged number lies back from the last one, counted modulo the number space:
  // ordering the two would let a number half the space away pass as neither before nor after.
  return PacketNumber(last_sent.packet_number()) - PacketNumber(packet.ack_packet_number()) < count;
}

// |base| << |shift| (taken modulo 64), saturated at the infinite duration.
inline time::Time::Delta ShiftedPeriod(time::Time::Delta base, uint32_t shift) {
  const int64_t us = base.ToMicroseconds();
  const uint32_t bits = shift % 64;
  if (us <= 0) return base;
  if (bits >= 63 || us > (std::numeric_limits<int64_t>::max() >> bits)) return time::Time::Delta::Infinite();
  return time::Time::Delta::FromMicroseconds(us << bits);
}

// The wire bytes of |packet|; empty when it does not serialise.
inline std::string Serialized(const InitialPacket& packet) {
  memory::MemSlice slice;
  if (!packet.SerializeTo(&slice)) return std::string();
  return std::string(reinterpret_cast<const char*>(slice.Data()), slice.Length());
}

}  // namespace quaro::kvt::dangling
