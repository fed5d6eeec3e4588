// An in-memory datagram link for handshake tests: every network is one endpoint with its own
// address; a sent datagram is queued and delivered to the endpoint of its destination when the
// test pumps the link (in send order), optionally dropped or altered on the way.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvt/network/network_interface.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt::test {

class FakeLink;

class FakeNetwork : public NetworkInterface {
 public:
  FakeNetwork(FakeLink* link, NetworkAddress address);
  ~FakeNetwork() override;

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  bool SendBuffer(const NetworkAddress& from, const NetworkAddress& to, const memory::MemSliceSpan& datagram) override;
  bool SendBuffer(const NetworkAddress& to, const memory::MemSliceSpan& datagram) override {
    return SendBuffer(address_, to, datagram);
  }

  const NetworkAddress& address() const { return address_; }
  EventCallback* callback() const { return callback_; }
  // Fails every send while set.
  void set_refuse_sends(bool refuse) { refuse_sends_ = refuse; }

 private:
  FakeLink* link_;
  NetworkAddress address_;
  EventCallback* callback_ = nullptr;
  bool refuse_sends_ = false;
};

class FakeLink {
 public:
  struct Datagram {
    NetworkAddress from;
    NetworkAddress to;
    std::string bytes;
  };
  // Decides what becomes of a datagram in flight: false drops it; it may change the bytes.
  using Filter = std::function<bool(Datagram*)>;

  // Delivers queued datagrams (also those sent meanwhile) until none is left or |limit| have
  // been delivered; returns the number delivered.
  size_t Pump(size_t limit = 10000) {
    size_t delivered = 0;
    while (!queue_.empty() && delivered < limit) {
      Datagram datagram = std::move(queue_.front());
      queue_.pop_front();
      ++delivered;
      if (filter_ && !filter_(&datagram)) continue;
      auto it = endpoints_.find(datagram.to);
      if (it == endpoints_.end() || it->second->callback() == nullptr) continue;
      memory::MemSliceSpan span(datagram.bytes.data(), datagram.bytes.size());
      it->second->callback()->OnPacketReceived(it->second, datagram.to, datagram.from, span);
    }
    return delivered;
  }
  // Drops every queued datagram.
  void DropQueued() { queue_.clear(); }

  void set_filter(Filter filter) { filter_ = std::move(filter); }
  const std::deque<Datagram>& queue() const { return queue_; }
  // Every datagram ever sent, in order.
  const std::vector<Datagram>& sent() const { return sent_; }

 private:
  friend class FakeNetwork;

  std::map<NetworkAddress, FakeNetwork*> endpoints_;
  std::deque<Datagram> queue_;
  std::vector<Datagram> sent_;
  Filter filter_;
};

inline FakeNetwork::FakeNetwork(FakeLink* link, NetworkAddress address) : link_(link), address_(std::move(address)) {
  link_->endpoints_[address_] = this;
}

inline FakeNetwork::~FakeNetwork() { link_->endpoints_.erase(address_); }

inline bool FakeNetwork::SendBuffer(const NetworkAddress& from, const NetworkAddress& to,
                                    const memory::MemSliceSpan& datagram) {
  if (refuse_sends_) return false;
  const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
  FakeLink::Datagram d{from.bytes().empty() && !from.is_socket_address() ? address_ : from, to,
                       std::string(bytes.begin(), bytes.end())};
  link_->sent_.push_back(d);
  link_->queue_.push_back(std::move(d));
  return true;
}

}  // namespace quaro::kvt::test
