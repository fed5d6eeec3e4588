// A kvt server on loopback for transport tests: a session builder over one UDP socket bound on
// 127.0.0.1 of a LibeventTransportDelegate's loop, optionally proving itself with a certificate
// chain made at test time, that accepts every session and echoes what arrives on any of its
// streams on one stream of its own. Make, use and destroy it on the delegate's loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvt/network/network_interface.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/network/session_interface.h"
#include "kvt/stream/default_stream_factory.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/TestCertificates.h"
#include "transport/transport/udp_server_interface.h"

namespace xq::test {

// A kvt network over one UDP socket of the delegate's loop, bound to |ip| on an ephemeral port.
class KvtUdpSocketNetwork : public quaro::kvt::NetworkInterface {
 public:
  KvtUdpSocketNetwork(quaro::transport::TransportDelegateInterface* delegate, const std::string& ip);
  ~KvtUdpSocketNetwork() override;

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  bool SendBuffer(const quaro::kvt::NetworkAddress& from, const quaro::kvt::NetworkAddress& to,
                  const quaro::memory::MemSliceSpan& datagram) override;
  bool SendBuffer(const quaro::kvt::NetworkAddress& to, const quaro::memory::MemSliceSpan& datagram) override;

  // 0 when the socket could not be bound.
  uint16_t port() const;

 private:
  std::unique_ptr<quaro::transport::UdpServerInterface> socket_;
  quaro::kvt::NetworkAddress local_;
  EventCallback* callback_ = nullptr;
};

class LoopbackKvtServer : public quaro::kvt::SessionBuilderCallback, public quaro::kvt::SessionVisitor {
 public:
  struct Options {
    // Crypto offered to clients (a plain client is served too).
    bool encrypted = true;
    // The chain (PEM, leaf first) and the leaf's private key the server proves itself with; with
    // no chain a client that demands a proof is refused.
    std::vector<std::string> chain;
    std::string key_pem;
    // Whether received stream bytes are echoed back.
    bool echo = true;
    // The address the server's socket is bound to.
    std::string ip = "127.0.0.1";
    // Sees every received stream piece (after the byte count), on the loop thread.
    std::function<void(const char* data, size_t length)> on_bytes;
  };

  LoopbackKvtServer(std::shared_ptr<LibeventTransportDelegate> delegate, Options options);
  ~LoopbackKvtServer() override;
  LoopbackKvtServer(const LoopbackKvtServer&) = delete;
  LoopbackKvtServer& operator=(const LoopbackKvtServer&) = delete;

  uint16_t port() const;

  // SessionBuilderCallback.
  void OnSessionAccepted(quaro::kvt::SessionPtr session, const std::vector<uint8_t>& early_data) override;
  void OnHandshakeError(const quaro::kvt::NetworkAddress& remote, quaro::kvt::ErrorEventType event) override;
  // SessionVisitor.
  void OnIncomingStreamCreated(quaro::kvt::StreamInterface* stream) override;

  std::vector<std::string> early_data;
  int handshake_errors = 0;
  int incoming_streams = 0;
  uint64_t received_bytes = 0;

 private:
  Options options_;
  quaro::kvt::DefaultStreamFactory factory_;
  std::shared_ptr<KvtUdpSocketNetwork> network_;
  quaro::kvt::SessionBuilderPtr builder_;
  std::vector<quaro::kvt::SessionPtr> sessions_;
  std::map<quaro::kvt::SessionInterface*, quaro::kvt::StreamInterface*> echo_streams_;
};

// Trusts |root| as the deployment's own root while it lives (the kvt proof check and TLS both
// read it); the previous state (none) comes back on destruction.
class ScopedTrustedRoot {
 public:
  explicit ScopedTrustedRoot(const TestCa& root);
  ~ScopedTrustedRoot();
  ScopedTrustedRoot(const ScopedTrustedRoot&) = delete;
  ScopedTrustedRoot& operator=(const ScopedTrustedRoot&) = delete;
};

}  // namespace xq::test
