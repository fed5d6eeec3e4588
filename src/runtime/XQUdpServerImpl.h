#pragma once
// A UDP socket of the network runtime for the transport library (UdpServerInterface): bound to an
// ephemeral port on the event loop, it hands every datagram of 3 to 1500 bytes to its datagram
// callback and a receive error to its error callback. Made unbound by XQTransportDelegateImpl;
// used only on the loop thread "ap".
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/runtime/XQEventEngine.h"
#include "transport/commons/ip.h"
#include "transport/transport/udp_server_interface.h"

namespace tenvik {

namespace test {
class XQUdpServerImplPeer;
}

class XQUdpServerImpl : public quaro::transport::UdpServerInterface {
 public:
  // Datagrams longer than this are neither sent nor delivered; shorter than kMinDatagram are
  // not delivered.
  static constexpr size_t kMaxDatagram = 1500;
  static constexpr size_t kMinDatagram = 3;
  // The send result of a datagram over kMaxDatagram.
  static constexpr int kSendTooLong = -7;

  // An unbound socket on |engine| reporting through |callback|.
  XQUdpServerImpl(std::shared_ptr<XQEventEngine> engine, quaro::transport::UdpServerCallback&& callback);
  // Closes the socket.
  ~XQUdpServerImpl() override;
  XQUdpServerImpl(const XQUdpServerImpl&) = delete;
  XQUdpServerImpl& operator=(const XQUdpServerImpl&) = delete;

  // Sets IP_TOS to 160 (|on|) or 0; returns setsockopt's result.
  int set_socket_ip_tos(bool on) override;
  // Always empty and 0: the runtime does not report the bound address.
  std::string local_ip() override { return std::string(); }
  uint16_t local_port() override { return 0; }
  // bind(|family|, "").
  bool bind(int family) override;
  // Binds a new socket of |family| to |ip| (any address when it is no valid address text) on a
  // port the system picks, replacing an earlier socket; true when bound.
  bool bind(int family, const std::string& ip) override;
  bool binded() override { return mSocket != nullptr && mSocket->hasEvent(); }
  bool bind_device(const std::string&, int) override { return false; }
  // Changes nothing and answers 1048576.
  int set_socket_buffer_size(size_t) override { return 1048576; }
  void set_proxy_server(std::shared_ptr<quaro::transport::Sock5ClientInterface>) override {}
  int get_socket_fd() override { return mFd; }
  // Sends |length| bytes of |data| to |ip|:|port| in the socket's family: 0 when sent,
  // kSendTooLong over kMaxDatagram bytes, else minus the system error number (-22 without one).
  int send_buffer(const std::string& ip, uint16_t port, const char* data, size_t length) override;
  void set_port_allocator(std::shared_ptr<quaro::transport::PortAllocatorInterface>) override {}
  void mark_as_cellular() override {}

 private:
  friend class test::XQUdpServerImplPeer;
  // Reads one datagram from |fd| (loop thread).
  void on_data(int fd);
  void closeSocket();

  // Shared with a receive in progress, so that a callback that destroys this server still
  // returns into intact callables.
  std::shared_ptr<const quaro::transport::UdpServerCallback> mCallback;
  int mFamily = AF_INET;
  std::unique_ptr<event_udp> mSocket;
  int mFd = -1;
  quaro::commons::ip::sockaddr_t mLocalAddress{};
  std::array<char, 4096> mReceiveBuffer{};
  std::shared_ptr<XQEventEngine> mEngine;
};

}  // namespace tenvik
