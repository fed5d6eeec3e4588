#pragma once
// Shared pieces of the cloud-proxy tests: channel owners and proxy-client visitors that record
// what they are told, and readers of the messages a proxy client wrote.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"
#include "transport/proxy/proxy_client_tcp_interface.h"
#include "transport/proxy/proxy_observer.h"

namespace quaro::transport::test {

// A channel owner that records each event as text ("created 5", "closed", "data hi", ...).
class RecordingProxyObserver : public IProxyObserver {
 public:
  void OnChannelCreated(uint16_t link_id) override { Record("created " + std::to_string(link_id)); }
  void OnChannelClosed() override { Record("closed"); }
  void OnProxyConnected() override { Record("connected"); }
  void OnProxyDisconnected() override { Record("disconnected"); }
  void OnProxyData(const char* data, size_t length) override { Record("data " + std::string(data, length)); }
  void OnProxyDestroyed() override { Record("destroyed"); }

  std::vector<std::string> events;
  // Runs after each event is recorded.
  std::function<void(const std::string&)> on_event;

 private:
  void Record(const std::string& event) {
    events.push_back(event);
    if (on_event) on_event(event);
  }
};

class RecordingVisitor : public IProxyClientVisitor {
 public:
  void OnConnected() override {
    ++connected;
    if (on_connected) on_connected();
  }
  void OnDisconnected() override {
    ++disconnected;
    if (on_disconnected) on_disconnected();
  }
  int connected = 0;
  int disconnected = 0;
  std::function<void()> on_connected;
  std::function<void()> on_disconnected;
};

// The uri of the packed message |bytes|.
inline uint16_t UriOf(const std::string& bytes) {
  commons::unpacker in(bytes.data() + 4, 2);
  return in.pop_uint16();
}

// |bytes| read as message T (past its length field).
template <typename T>
T ReadAs(const std::string& bytes) {
  T message;
  commons::unpacker in(bytes.data() + 2, bytes.size() - 2);
  message.unmarshall(in);
  return message;
}

inline std::string PackedBytes(const commons::packet& message) {
  commons::packer out;
  message.pack(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

}  // namespace quaro::transport::test
