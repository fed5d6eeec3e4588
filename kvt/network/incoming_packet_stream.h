// The window of packet numbers one path accepts from its peer: which numbers are new, which were
// already received (with their receive times), and which lie too far away to be believed. The
// path asks it before processing every datagram; acknowledgement and reordering read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kvt/base/packet_number.h"
#include "kvt/base/circular_deque.h"
#include "kvt/protocol/incoming_packet_stream_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class IncomingPacketStreamPeer;
}  // namespace test

class IncomingPacketStream : public IncomingPacketStreamInterface {
 public:
  // The verdict on a packet number about to be received.
  enum Validity : uint8_t { kNew = 0, kDuplicate = 1, kInsane = 2 };

  static constexpr uint32_t kDefaultWindow = 1000000;

  // Starts at the peer's first packet number |start| (uninitialised while unknown).
  explicit IncomingPacketStream(PacketNumber start);
  IncomingPacketStream(const IncomingPacketStream&) = delete;
  IncomingPacketStream& operator=(const IncomingPacketStream&) = delete;

  // Makes |start| the least acceptable and the largest received number (the peer's first packet
  // number became known).
  void SetStart(PacketNumber start);
  // Records packet |number| received at |now|; an uninitialised number is logged and ignored.
  void OnPacketReceived(PacketNumber number, time::Time now);
  // Whether |number| is new, already received, or outside the acceptable window.
  Validity IsValidPktNoToBeReceived(PacketNumber number) const;
  // Forgets the received numbers older than |age| at |now|, raising the least acceptable number
  // past each.
  void EraseExpiredPackets(time::Time now, time::Time::Delta age);

  std::optional<time::Time> GetReceiveTime(PacketNumber number) const override;
  PacketNumber largest_received() const override { return largest_received_; }
  bool IsReceived(PacketNumber number) const override { return Find(number) != nullptr; }

  // Sets how far from the largest received number a packet number is still believed.
  void set_window(uint32_t window) { window_ = window; }
  uint32_t window() const { return window_; }
  // Whether the peer's first packet number is known.
  bool has_start() const { return least_acceptable_.IsInitialized(); }
  PacketNumber least_acceptable() const { return least_acceptable_; }
  // The number of received numbers still recorded.
  size_t recorded_count() const { return in_order_.size() + late_.size(); }

 private:
  friend class test::IncomingPacketStreamPeer;

  struct Received {
    PacketNumber number;
    time::Time time;
  };

  // The record of |number|, or null.
  const Received* Find(PacketNumber number) const;
  Received* Find(PacketNumber number) {
    return const_cast<Received*>(static_cast<const IncomingPacketStream*>(this)->Find(number));
  }
  // Places |number| on a line that does not wrap, measured from the newest record; exact for the
  // numbers within half the number space of it, which every record is.
  uint64_t Key(PacketNumber number) const {
    return number >= key_anchor_ ? anchor_key_ + (number - key_anchor_) : anchor_key_ - (key_anchor_ - number);
  }

  PacketNumber least_acceptable_;
  PacketNumber largest_received_;
  uint32_t window_ = kDefaultWindow;
  // One record per received number, none for the numbers a peer skipped. A number beyond every
  // record is appended to |in_order_| (ascending); any other goes to |late_|, by its key, so that
  // a late arrival costs a lookup rather than moving the records after it.
  CircularDeque<Received> in_order_;
  std::map<uint64_t, Received> late_;
  PacketNumber key_anchor_;
  uint64_t anchor_key_ = 0;
};

}  // namespace quaro::kvt
