// The TCP transport handed out for every TCP request: runs over one owned link transport (raw TCP
// or a proxy), adds TLS when its CryptoConfig enables crypto, keeps received bytes its observer
// has not consumed yet for the next arrival, and queues encrypted bytes the link cannot take yet.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "transport/commons/packer.h"
#include "transport/commons/stream_buffer.h"
#include "transport/transport/destroy_guard.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/tls_handler.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::transport {

namespace test {
class GenericTcpTransportPeer;
}

class GenericTcpTransport : public INetworkTransport, public INetworkTransportObserver, public ITlsHandlerObserver {
 public:
  // The received-bytes cache is bounded at 10 MiB.
  static constexpr size_t kMaxCacheSize = 10 * 1024 * 1024;

  // A transport reporting to |observer|, with timers of |delegate| and TLS settings |crypto|.
  GenericTcpTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
                      CryptoConfig crypto);

  // Takes |link| over (leaving it empty), destroying a previous link.
  void RegisterTransport(NetworkTransportPtr& link);

  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override;
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  void MarkAsCellular() override;
  int SendMessage(const commons::packet& packet) override;
  int SendBuffer(const char* data, size_t length) override;
  void SetTimeout(uint32_t ms) override;
  // The link is connected and, with TLS, so is the TLS session.
  bool IsConnected() override;
  const sockaddr_t& RemoteAddress() override;
  const sockaddr_t& LocalAddress() override;
  TransportType Type() override;
  int SocketFd() override { return -1; }
  void Destroy() override;
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  std::string getWanIp() override { return link_ ? link_->getWanIp() : std::string(); }
  CertVerifyCode GetCertVerifyCode() override { return cert_verify_code_; }
  // The link exists and can write, and no encrypted bytes wait.
  bool CanWrite() override;

  DestroyGuardState& guard_state() { return guard_; }

 private:
  friend class DestroyGuard<GenericTcpTransport>;
  friend class test::GenericTcpTransportPeer;
  ~GenericTcpTransport() override;

  // The link's observer side.
  void OnConnect(INetworkTransport* link, bool ok) override;
  void OnError(INetworkTransport* link, TransportErrorType error) override;
  int OnData(INetworkTransport* link, const char* data, size_t length) override;
  void OnCanWrite(INetworkTransport* link) override;
  // The TLS handler's observer side.
  void OnTlsConnect(bool ok, long long verify_result) override;
  void OnDecryptedData(const char* data, size_t length) override;
  int OnEncryptedData(const char* data, size_t length) override;

  void ConnectInternal(bool ok);
  void RaiseError(TransportErrorType error);
  void Feed(const char* data, size_t length);

  INetworkTransport* link_ = nullptr;
  std::unique_ptr<TlsHandler> tls_;
  // Makes the TLS handler of each TLS connection.
  std::function<std::unique_ptr<TlsHandler>(ITlsHandlerObserver*)> make_tls_handler_ =
      [](ITlsHandlerObserver* observer) { return std::make_unique<TlsHandler>(observer); };
  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  CryptoConfig crypto_;
  std::unique_ptr<commons::stream_buffer> stream_buffer_;
  DestroyGuardState guard_;
  std::unique_ptr<TimerInterface> deferred_error_timer_;
  commons::packer packer_;
  CertVerifyCode cert_verify_code_ = kVerifyOk;
  std::list<std::string> pending_encrypted_;
};

}  // namespace quaro::transport
