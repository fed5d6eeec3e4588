// Two endpoints joined by an in-memory link for path tests: each direction has a one-way delay,
// a random extra delay that reorders datagrams, a seeded loss rate and an optional bottleneck
// rate with an optional drop-tail queue limit. Datagrams are delivered on a virtual event loop's
// alarm, in arrival order.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/network_address.h"
#include "kvt/network/packet_writer_interface.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "transport/memory/mem_buf.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt::test {

class InMemoryLink {
 public:
  using Delta = time::Time::Delta;
  using Receiver = std::function<void(const NetworkAddress& local, const NetworkAddress& remote,
                                      const memory::MemSlice& datagram)>;

  struct Direction {
    Delta delay = Delta::FromMilliseconds(20);
    Delta jitter;         // each datagram is delayed by up to this much more
    double loss = 0;      // the share of datagrams dropped
    Bandwidth rate;       // 0: no bottleneck
    bool blocked = false; // drops everything
    // The bytes the bottleneck may hold waiting (the datagram on the wire included); a datagram
    // that does not fit is dropped. 0: no limit.
    uint64_t queue_limit = 0;
    // The largest datagram the link carries; a larger one is dropped. 0: no limit.
    uint32_t mtu = 0;
    // When set, a datagram sent while it returns true for the time is dropped.
    std::function<bool(time::Time)> drop_when;
  };

  // The packet writer of one side: it hands datagrams to the link, from its local address to its
  // remote one (by default the two sides' addresses; a clone may name others on the same side).
  class Writer : public PacketWriterInterface {
   public:
    Writer(InMemoryLink* link, int side) : Writer(link, side, Address(side), Address(1 - side)) {}
    Writer(InMemoryLink* link, int side, NetworkAddress local, NetworkAddress remote)
        : link_(link), side_(side), local_(std::move(local)), remote_(std::move(remote)) {}
    bool Write(memory::MemSliceSpan&& datagram, PacketOptions) override {
      link_->Send(side_, datagram.ToRawBuffer(), local_, remote_);
      return true;
    }
    const NetworkAddress& remote() const override { return remote_; }
    const NetworkAddress& local() const override { return local_; }
    void UpdateRemoteAddress(const NetworkAddress& remote) override { remote_ = remote; }
    std::unique_ptr<PacketWriterInterface> Clone(const NetworkAddress& local, const NetworkAddress& remote) const override {
      return std::make_unique<Writer>(link_, side_, local == NetworkAddress() ? local_ : local,
                                      remote == NetworkAddress() ? remote_ : remote);
    }

   private:
    InMemoryLink* link_;
    int side_;
    NetworkAddress local_;
    NetworkAddress remote_;
  };

  InMemoryLink(VirtualEventLoop* loop, uint32_t seed) : loop_(loop), alarm_(loop->CreateAlarm()), random_(seed) {
    alarm_->SetCallback([this] { Deliver(); });
  }
  InMemoryLink(const InMemoryLink&) = delete;
  InMemoryLink& operator=(const InMemoryLink&) = delete;

  // The address of |side| (0 or 1).
  static NetworkAddress Address(int side) { return NetworkAddress(static_cast<uint64_t>(side + 1)); }
  // A further address of |side| (|index| from 1), for the extra paths of multipath tests.
  static NetworkAddress ExtraAddress(int side, int index) {
    return NetworkAddress(static_cast<uint64_t>(100 * index + side + 1));
  }

  std::unique_ptr<PacketWriterInterface> MakeWriter(int side) { return std::make_unique<Writer>(this, side); }
  void set_receiver(int side, Receiver receiver) { receivers_[side] = std::move(receiver); }
  // The direction from |side| to the other side.
  Direction& direction(int side) { return directions_[side]; }

  uint64_t sent(int side) const { return sent_[side]; }
  uint64_t dropped(int side) const { return dropped_[side]; }
  uint64_t delivered(int side) const { return delivered_[side]; }
  // Of dropped(side), the datagrams the full bottleneck queue dropped.
  uint64_t queue_dropped(int side) const { return queue_dropped_[side]; }
  // Of dropped(side), the datagrams larger than the direction's MTU.
  uint64_t oversize_dropped(int side) const { return oversize_dropped_[side]; }
  // The bytes of all datagrams sent by |side|, dropped ones included.
  uint64_t sent_bytes(int side) const { return sent_bytes_[side]; }
  // The datagrams sent by |side| so far, in order (kept only while recording is on).
  const std::vector<std::vector<uint8_t>>& recorded(int side) const { return recorded_[side]; }
  void set_recording(bool on) { recording_ = on; }
  // Drops every datagram sent from |address| (a path's own address) while |on|.
  void set_blocked_address(const NetworkAddress& address, bool on) {
    if (on) {
      blocked_addresses_.push_back(address);
    } else {
      std::erase(blocked_addresses_, address);
    }
  }

 private:
  struct InFlight {
    int to;
    std::vector<uint8_t> bytes;
    NetworkAddress from_address;
    NetworkAddress to_address;
  };

  void Send(int from, std::vector<uint8_t> bytes) { Send(from, std::move(bytes), Address(from), Address(1 - from)); }
  void Send(int from, std::vector<uint8_t> bytes, const NetworkAddress& from_address, const NetworkAddress& to_address) {
    ++sent_[from];
    sent_bytes_[from] += bytes.size();
    if (recording_) recorded_[from].push_back(bytes);
    Direction& direction = directions_[from];
    const bool address_blocked =
        std::find(blocked_addresses_.begin(), blocked_addresses_.end(), from_address) != blocked_addresses_.end();
    if (direction.blocked || address_blocked || (direction.drop_when && direction.drop_when(loop_->Now())) ||
        (direction.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < direction.loss)) {
      ++dropped_[from];
      return;
    }
    if (direction.mtu > 0 && bytes.size() > direction.mtu) {
      ++dropped_[from];
      ++oversize_dropped_[from];
      return;
    }
    time::Time leave = loop_->Now();
    if (!direction.rate.IsZero()) {
      leave = std::max(leave, bottleneck_free_[from]);
      if (direction.queue_limit > 0) {
        const uint64_t waiting = static_cast<uint64_t>((leave - loop_->Now()).ToMicroseconds()) *
                                 static_cast<uint64_t>(direction.rate.ToBitsPerSecond()) / 8000000;
        if (waiting + bytes.size() > direction.queue_limit) {
          ++dropped_[from];
          ++queue_dropped_[from];
          return;
        }
      }
      bottleneck_free_[from] =
          leave + Delta::FromMicroseconds(static_cast<int64_t>(bytes.size()) * 8 * 1000000 / direction.rate.ToBitsPerSecond());
      leave = bottleneck_free_[from];
    }
    Delta extra;
    if (direction.jitter > Delta::Zero()) {
      extra = Delta::FromMicroseconds(
          std::uniform_int_distribution<int64_t>(0, direction.jitter.ToMicroseconds())(random_));
    }
    const time::Time arrival = leave + direction.delay + extra;
    queue_.emplace(std::make_pair(arrival, next_sequence_++), InFlight{1 - from, std::move(bytes), from_address, to_address});
    Rearm();
  }

  void Rearm() {
    if (queue_.empty()) {
      alarm_->Cancel();
      return;
    }
    const time::Time first = queue_.begin()->first.first;
    if (!alarm_->IsSet() || alarm_->deadline() != first) alarm_->Set(first);
  }

  void Deliver() {
    while (!queue_.empty() && queue_.begin()->first.first <= loop_->Now()) {
      InFlight datagram = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      ++delivered_[1 - datagram.to];
      const auto size = static_cast<uint32_t>(datagram.bytes.size());
      memory::MemSlice slice(memory::MemBuf::Create(datagram.bytes.data(), size), size);
      if (receivers_[datagram.to]) receivers_[datagram.to](datagram.to_address, datagram.from_address, slice);
    }
    Rearm();
  }

  VirtualEventLoop* loop_;
  std::unique_ptr<FakeAlarm> alarm_;
  std::mt19937 random_;
  Direction directions_[2];
  Receiver receivers_[2];
  time::Time bottleneck_free_[2];
  std::multimap<std::pair<time::Time, uint64_t>, InFlight> queue_;
  uint64_t next_sequence_ = 0;
  uint64_t sent_[2] = {0, 0};
  uint64_t dropped_[2] = {0, 0};
  uint64_t delivered_[2] = {0, 0};
  uint64_t queue_dropped_[2] = {0, 0};
  uint64_t oversize_dropped_[2] = {0, 0};
  uint64_t sent_bytes_[2] = {0, 0};
  bool recording_ = false;
  std::vector<NetworkAddress> blocked_addresses_;
  std::vector<std::vector<uint8_t>> recorded_[2];
};

}  // namespace quaro::kvt::test
