// One transport of any kind (raw TCP, TCP with TLS, UDP, kvt, proxies), made by the transport
// helper and owned by whoever asked for it. Inside the library it is released with Destroy(),
// because it may be inside one of its callbacks at that moment; NetworkTransportDeleter does that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/commons/packet.h"
#include "transport/transport/transport_types.h"

namespace quaro::transport {

class INetworkTransportObserver;

class INetworkTransport {
 public:
  using sockaddr_t = commons::ip::sockaddr_t;

  INetworkTransport() = default;
  INetworkTransport(const INetworkTransport&) = delete;
  INetworkTransport& operator=(const INetworkTransport&) = delete;

  // Starts connecting to |remote| from |local| (all zero: the system chooses); the outcome comes
  // through the observer's OnConnect.
  virtual bool Connect(const sockaddr_t& remote, const sockaddr_t& local) = 0;
  // Starts connecting to |remote| sending |early_data| with the handshake.
  virtual bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) = 0;
  virtual void MarkAsCellular() = 0;
  // Packs |packet| and sends it with SendBuffer.
  virtual int SendMessage(const commons::packet& packet) = 0;
  virtual int SendMessageWithNewStream(const commons::packet&) { return 0; }
  // Sends |length| bytes of |data|: 0 when sent, -14 when not connected or not writable now.
  virtual int SendBuffer(const char* data, size_t length) = 0;
  virtual bool UseEarlyData() { return false; }
  // Limits the connect attempt to |ms| milliseconds.
  virtual void SetTimeout(uint32_t ms) = 0;
  virtual bool IsConnected() = 0;
  virtual const sockaddr_t& RemoteAddress() = 0;
  virtual const sockaddr_t& LocalAddress() = 0;
  virtual TransportType Type() = 0;
  virtual int SocketFd() = 0;
  // Deletes the transport, or, inside one of its callbacks, when that callback returns; the
  // observer hears nothing more either way.
  virtual void Destroy() = 0;
  // Replaces the observer with |observer| (may be null).
  virtual void SetNetworkTransportObserver(INetworkTransportObserver* observer) = 0;
  virtual void SetTransportIpTos(bool) {}
  // The public address seen through a proxy.
  virtual std::string getWanIp() { return {}; }
  virtual CertVerifyCode GetCertVerifyCode() { return kVerifyOk; }
  // False after a refused send until OnCanWrite.
  virtual bool CanWrite() { return true; }

  virtual ~INetworkTransport() = default;
};

// Releases a transport with Destroy().
struct NetworkTransportDeleter {
  void operator()(INetworkTransport* transport) const {
    if (transport != nullptr) transport->Destroy();
  }
};

using NetworkTransportPtr = std::unique_ptr<INetworkTransport, NetworkTransportDeleter>;

}  // namespace quaro::transport
