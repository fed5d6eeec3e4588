// A path's history of sent packets for kvt recovery tests: records by packet number with their
// state and send time, the in-flight totals, and the packets handed out to be filled.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "kvt/network/outgoing_packet_stream_interface.h"

namespace quaro::kvt::test {

class FakeOutgoingPacketStream : public OutgoingPacketStreamInterface {
 public:
  using Info = PacketTransmissionInfo;

  // Records packet |number| of |bytes| sent at |now|; only a retransmittable one is in flight.
  void Send(uint32_t number, time::Time now, uint32_t bytes = 1000, bool retransmittable = true) {
    Record& record = records_[number];
    record.info.state = retransmittable ? Info::kInFlight : Info::kNotTracked;
    record.info.sent_time = now;
    record.bytes = bytes;
    last_sent_ = PacketNumber(number);
    if (retransmittable) last_retransmittable_sent_time_ = now;
  }
  // Marks packet |number| acknowledged.
  void Ack(uint32_t number) { Mark(number, Info::kAcked); }
  // Marks packet |number| lost.
  void Lose(uint32_t number) { Mark(number, Info::kLost); }

  uint32_t bytes_in_flight() const override {
    uint32_t total = 0;
    for (const auto& [number, record] : records_) {
      if (record.info.state == Info::kInFlight) total += record.bytes;
    }
    return total;
  }
  PacketNumber GetLeastUnacked() const override {
    for (const auto& [number, record] : records_) {
      if (record.info.state == Info::kInFlight) return PacketNumber(number);
    }
    return PacketNumber();
  }
  PacketNumber GetLeastValidPacketNumber() const override {
    return records_.empty() ? PacketNumber() : PacketNumber(records_.begin()->first);
  }
  PacketNumber largest_acked() const override { return largest_acked_; }
  PacketNumber last_sent_packet_number() const override { return last_sent_; }
  time::Time last_retransmittable_sent_time() const override { return last_retransmittable_sent_time_; }
  const Info* GetTransmissionInfo(PacketNumber number) const override {
    const auto it = records_.find(number.value());
    return it == records_.end() ? nullptr : &it->second.info;
  }
  DataPacket* GetNextDataPacket() override {
    packets_.push_back(std::make_unique<DataPacket>(PacketNumber(0), packet_size_, nullptr));
    return packets_.back().get();
  }

  void set_packet_size(uint16_t size) { packet_size_ = size; }
  // The packets handed out so far, oldest first.
  size_t packets_handed_out() const { return packets_.size(); }

 private:
  struct Record {
    Info info;
    uint32_t bytes = 0;
  };

  void Mark(uint32_t number, Info::State state) {
    records_[number].info.state = state;
    largest_acked_.UpdateMax(PacketNumber(number));
  }

  std::map<uint32_t, Record> records_;
  PacketNumber largest_acked_;
  PacketNumber last_sent_;
  time::Time last_retransmittable_sent_time_;
  uint16_t packet_size_ = 1000;
  std::vector<std::unique_ptr<DataPacket>> packets_;
};

}  // namespace quaro::kvt::test
