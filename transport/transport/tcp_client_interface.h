// A TCP client socket of the platform delegate (TransportDelegateInterface::CreateTcpClient) and
// the callables through which it reports. The raw TCP transport is its one user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quaro::transport {

// A platform object the library only passes on to sockets and links.
class PortAllocatorInterface {
 public:
  virtual ~PortAllocatorInterface() = default;
};

class TcpClientInterface;

struct TcpClientCallback {
  std::function<void(TcpClientInterface*, bool ok)> on_connected;
  // Returns the bytes consumed.
  std::function<int(TcpClientInterface*, const char* data, size_t length)> on_data;
  std::function<void(TcpClientInterface*)> on_socket_error;
  std::function<void(TcpClientInterface*)> on_ready_to_write;
};

class TcpClientInterface {
 public:
  virtual ~TcpClientInterface() = default;
  // Starts connecting; the outcome comes through on_connected.
  virtual bool connect() = 0;
  // Limits the connect attempt to |ms| milliseconds.
  virtual void set_timeout(uint32_t ms) = 0;
  virtual bool is_connected() = 0;
  // Sends |length| bytes of |data|: 0 when taken, negative on failure; -1 with
  // has_error_write_not_ready() true means "not now, on_ready_to_write follows".
  virtual long send_buffer(const char* data, size_t length) = 0;
  // Closes the connection; |deleteAfterRead| set from inside the data callback makes the client
  // delete itself once its read loop returns.
  virtual void disconnect(bool deleteAfterRead) = 0;
  // Hands |allocator| to the socket.
  virtual void set_port_allocator(std::shared_ptr<PortAllocatorInterface> allocator) = 0;
  virtual void mark_as_cellular() = 0;
  virtual bool has_error_write_not_ready() = 0;
};

}  // namespace quaro::transport
