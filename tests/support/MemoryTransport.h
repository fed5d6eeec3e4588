#pragma once
// An in-memory INetworkTransport for tests of the transport library's users: it records what it is
// asked (connect target, every send) in a record that outlives it, and the test plays the far side
// through that record (connect outcome, errors, received bytes). Used where only a transport the
// tests cannot make on loopback (kvt) would carry the traffic.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"

namespace xq::test {

class MemoryTransport;

// What one memory transport saw; the test drives the transport through it.
struct MemoryTransportRecord {
  MemoryTransport* transport = nullptr;  // null once destroyed
  quaro::transport::INetworkTransportObserver* observer = nullptr;
  quaro::commons::ip::sockaddr_t remote{};
  int connects = 0;
  bool connected = false;
  bool destroyed = false;
  // The result every send returns.
  int send_result = 0;
  std::vector<std::string> sent;

  // Reports the connect outcome |ok| to the observer.
  void Connected(bool ok);
  // Reports error |error| to the observer.
  void Fail(int error = 0);
  // Offers |bytes| to the observer until it consumes nothing more; returns the bytes consumed.
  size_t Deliver(const std::string& bytes);
};

class MemoryTransport : public quaro::transport::INetworkTransport {
 public:
  MemoryTransport(std::shared_ptr<MemoryTransportRecord> record, quaro::transport::INetworkTransportObserver* observer,
                  quaro::transport::TransportType type = quaro::transport::kTransportKvt)
      : record_(std::move(record)), type_(type) {
    record_->transport = this;
    record_->observer = observer;
  }

  bool Connect(const sockaddr_t& remote, const sockaddr_t&) override {
    record_->remote = remote;
    ++record_->connects;
    return true;
  }
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>&) override { return Connect(remote, sockaddr_t{}); }
  void MarkAsCellular() override {}
  int SendMessage(const quaro::commons::packet& packet) override {
    quaro::commons::packer out;
    packet.pack(out);
    return SendBuffer(reinterpret_cast<const char*>(out.data()), out.length());
  }
  int SendBuffer(const char* data, size_t length) override {
    if (!record_->connected) return quaro::transport::kSendNotConnected;
    record_->sent.emplace_back(data, length);
    return record_->send_result;
  }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() override { return record_->connected; }
  const sockaddr_t& RemoteAddress() override { return record_->remote; }
  const sockaddr_t& LocalAddress() override { return local_; }
  quaro::transport::TransportType Type() override { return type_; }
  int SocketFd() override { return -1; }
  void Destroy() override {
    record_->transport = nullptr;
    record_->observer = nullptr;
    record_->connected = false;
    record_->destroyed = true;
    delete this;
  }
  void SetNetworkTransportObserver(quaro::transport::INetworkTransportObserver* observer) override {
    record_->observer = observer;
  }

 private:
  std::shared_ptr<MemoryTransportRecord> record_;
  quaro::transport::TransportType type_;
  sockaddr_t local_{};
};

inline void MemoryTransportRecord::Connected(bool ok) {
  connected = ok;
  if (transport != nullptr && observer != nullptr) observer->OnConnect(transport, ok);
}

inline void MemoryTransportRecord::Fail(int error) {
  connected = false;
  if (transport != nullptr && observer != nullptr) observer->OnError(transport, error);
}

inline size_t MemoryTransportRecord::Deliver(const std::string& bytes) {
  size_t consumed = 0;
  while (consumed < bytes.size() && transport != nullptr && observer != nullptr) {
    const int used = observer->OnData(transport, bytes.data() + consumed, bytes.size() - consumed);
    if (used <= 0) break;
    consumed += static_cast<size_t>(used);
  }
  return consumed;
}

}  // namespace xq::test
