#pragma once
// Shared pieces of the cloud-proxy tests: channel owners and proxy-client visitors that record
// what they are told, and readers of the messages a proxy client wrote.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/commons/packer.h"
#include "transport/commons/packet.h"
#include "transport/commons/unpacker.h"
#include "transport/proxy/proxy_client_tcp_interface.h"
#include "transport/proxy/proxy_observer.h"

namespace quaro::transport::test {

// The proxy server and the two peers the proxy tests address.
inline const commons::ip::sockaddr_t kServer = commons::ip::to_address("10.9.0.1", 443);
inline const commons::ip::sockaddr_t kPeerA = commons::ip::to_address("10.0.0.1", 1000);
inline const commons::ip::sockaddr_t kPeerB = commons::ip::to_address("10.0.0.2", 1000);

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

#include <memory>

#include "transport/proxy/proxy_selector.h"

namespace quaro::transport::test {

// A proxy-server selector that records how it was primed and asked; the test selects a server
// through the observer it was given.
class RecordingSelector : public IProxySelector {
 public:
  struct Selection {
    std::string request_id;
    std::string token;
    uint32_t request_value = 0;
    std::string requester_id;
    bool add_key_506 = false;
  };
  // What the selector saw; shared so that it outlives the selector a manager owns.
  struct Record {
    IProxySelectorObserver* observer = nullptr;
    std::vector<std::string> domains, tls_domains, default_ips, tls_default_ips;
    std::vector<uint16_t> ports, kvt_ports, tls_ports;
    std::vector<std::string> specific_aps;
    uint16_t specific_ap_port = 0;
    std::vector<commons::ip::sockaddr_t> proxy_servers;
    std::vector<Selection> selections;
    int stops = 0;
  };

  explicit RecordingSelector(std::shared_ptr<Record> record = std::make_shared<Record>()) : record(std::move(record)) {}

  void SetObserver(IProxySelectorObserver* observer) override { record->observer = observer; }
  void InitializeApDomainList(const std::vector<std::string>& list) override { record->domains = list; }
  void InitializeApTlsDomainList(const std::vector<std::string>& list) override { record->tls_domains = list; }
  void InitializeApDefaultIpList(const std::vector<std::string>& list) override { record->default_ips = list; }
  void InitializeApTlsDefaultIpList(const std::vector<std::string>& list) override {
    record->tls_default_ips = list;
  }
  void InitializeApDefaultPorts(const std::vector<uint16_t>& ports) override { record->ports = ports; }
  void InitializeApKvtDefaultPorts(const std::vector<uint16_t>& ports) override { record->kvt_ports = ports; }
  void InitializeApTlsDefaultPorts(const std::vector<uint16_t>& ports) override { record->tls_ports = ports; }
  void SetSpecificApList(const std::vector<std::string>& list, uint16_t port) override {
    record->specific_aps = list;
    record->specific_ap_port = port;
  }
  void SetSpecificProxyServers(const std::vector<commons::ip::sockaddr_t>& servers) override {
    record->proxy_servers = servers;
  }
  void SelectProxyServer(const std::string& request_id, const std::string& token, uint32_t request_value,
                         const std::string& requester_id, bool add_key_506) override {
    record->selections.push_back({request_id, token, request_value, requester_id, add_key_506});
  }
  void Stop() override { ++record->stops; }

  std::shared_ptr<Record> record;
};

}  // namespace quaro::transport::test
