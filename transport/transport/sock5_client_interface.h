// A SOCKS5 relay client of the platform: the UDP cloud-proxy client logs in and keeps the session
// through it, UDP transports relay their datagrams through it, and the proxy managers read its
// server and idle time. Only the platform can supply one (this system's platform supplies none).
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/ip.h"

namespace quaro::transport {

class Sock5ClientInterface {
 public:
  virtual ~Sock5ClientInterface() = default;
  // The public address last stored with SetWanIp.
  virtual std::string GetWanIp() = 0;
  // Stores |ip|, the public address the proxy reported.
  virtual void SetWanIp(const std::string& ip) = 0;
  // The connection id last stored with SetConnectionId.
  virtual uint32_t GetConnectionId() = 0;
  // Stores |id|, the connection id the proxy assigned.
  virtual void SetConnectionId(uint32_t id) = 0;
  // Called just before a login, ping or quit of the UDP proxy client is sent.
  virtual void BeginControlSend() = 0;
  // Called just after that send.
  virtual void EndControlSend() = 0;
  // The proxy server's address as text (for log lines).
  virtual std::string ServerAddress() = 0;
  // The port on the IPv4 loopback address to which the UDP proxy client's transport connects.
  virtual uint16_t LocalPort() = 0;
  // The host text and port of the proxy server the client was made for.
  virtual std::string ServerHost() = 0;
  virtual uint16_t ServerPort() = 0;
  // True when nothing was relayed for longer than |ms| milliseconds.
  virtual bool IsIdleLongerThan(uint32_t ms) = 0;
  // The address the relay uses to reach |remote| from |local| (its family chooses the socket).
  virtual commons::ip::sockaddr_t ProxyAddressFor(const commons::ip::sockaddr_t& remote,
                                                  const commons::ip::sockaddr_t& local) = 0;
};

}  // namespace quaro::transport
