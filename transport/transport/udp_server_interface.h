// A UDP socket of the platform delegate (TransportDelegateInterface::CreateUdpServer), made
// unbound, and the callables through which it reports datagrams and errors. The UDP link
// allocator owns every one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/commons/ip.h"
#include "transport/transport/sock5_client_interface.h"
#include "transport/transport/tcp_client_interface.h"

namespace quaro::transport {

class UdpServerInterface;

struct UdpServerCallback {
  std::function<void(UdpServerInterface*, const commons::ip::sockaddr_t& from, const char* data,
                     size_t length)>
      on_datagram;
  std::function<void(UdpServerInterface*, int error)> on_error;
};

class UdpServerInterface {
 public:
  virtual ~UdpServerInterface() = default;
  // Sets the socket's type of service; the result of the system call (0 on success).
  virtual int set_socket_ip_tos(bool on) = 0;
  virtual std::string local_ip() = 0;
  virtual uint16_t local_port() = 0;
  // Binds to any local address of |family|.
  virtual bool bind(int family) = 0;
  // Binds to |ip| of |family|.
  virtual bool bind(int family, const std::string& ip) = 0;
  virtual bool binded() = 0;
  // Binds to the network interface |interface_name| for |family|.
  virtual bool bind_device(const std::string& interface_name, int family) = 0;
  // Sets both socket buffers to |size| bytes: 0 on success, else a negative error code.
  virtual int set_socket_buffer_size(size_t size) = 0;
  virtual void set_proxy_server(std::shared_ptr<Sock5ClientInterface> proxy) = 0;
  virtual int get_socket_fd() = 0;
  // Sends |length| bytes of |data| to |ip|:|port|; the result is passed on unchanged.
  virtual int send_buffer(const std::string& ip, uint16_t port, const char* data, size_t length) = 0;
  virtual void set_port_allocator(std::shared_ptr<PortAllocatorInterface> allocator) = 0;
  virtual void mark_as_cellular() = 0;
};

}  // namespace quaro::transport
