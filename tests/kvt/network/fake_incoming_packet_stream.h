// A path's record of received packets for kvt recovery tests: packet numbers with receive times.
#pragma once

#include <map>
#include <optional>

#include "kvt/protocol/incoming_packet_stream_interface.h"

namespace quaro::kvt::test {

class FakeIncomingPacketStream : public IncomingPacketStreamInterface {
 public:
  // Records packet |number| as received at |now|.
  void Receive(PacketNumber number, time::Time now) {
    times_[number.value()] = now;
    largest_.UpdateMax(number);
  }

  std::optional<time::Time> GetReceiveTime(PacketNumber number) const override {
    const auto it = times_.find(number.value());
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }
  PacketNumber largest_received() const override { return largest_; }
  bool IsReceived(PacketNumber number) const override { return times_.count(number.value()) != 0; }

 private:
  std::map<uint32_t, time::Time> times_;
  PacketNumber largest_;
};

}  // namespace quaro::kvt::test
