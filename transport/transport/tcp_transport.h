// The raw TCP transport: one TCP client socket of the platform delegate, no buffers of its own.
// Bytes go straight to the socket and straight up to the observer. The link under the TLS
// transport (GenericTcpTransport) for direct connections.
#pragma once

#include <memory>

#include "transport/commons/packer.h"
#include "transport/transport/destroy_guard.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

class TcpTransport : public INetworkTransport {
 public:
  // A transport reporting to |observer| over sockets of |delegate|.
  TcpTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate);

  // Makes the delegate's client for |remote| and starts it; |local| is only stored. False when a
  // client already exists.
  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override;
  // Not supported over TCP: false.
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  void MarkAsCellular() override;
  int SendMessage(const commons::packet& packet) override;
  int SendBuffer(const char* data, size_t length) override;
  void SetTimeout(uint32_t ms) override;
  bool IsConnected() override;
  const sockaddr_t& RemoteAddress() override { return remote_; }
  const sockaddr_t& LocalAddress() override { return local_; }
  TransportType Type() override { return kTransportTcp; }
  int SocketFd() override { return -1; }
  void Destroy() override;
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  bool CanWrite() override { return can_write_; }

  DestroyGuardState& guard_state() { return guard_; }

 private:
  friend class DestroyGuard<TcpTransport>;
  ~TcpTransport() override;

  void OnClientConnected(bool ok);
  int OnClientData(const char* data, size_t length);
  void OnClientError();
  void OnClientReadyToWrite();
  void ReportConnect(bool ok);

  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  sockaddr_t remote_{};
  sockaddr_t local_{};
  std::unique_ptr<TcpClientInterface> client_;
  std::unique_ptr<TimerInterface> connect_failure_timer_;
  DestroyGuardState guard_;
  commons::packer packer_;
  bool can_write_ = false;
};

}  // namespace quaro::transport
