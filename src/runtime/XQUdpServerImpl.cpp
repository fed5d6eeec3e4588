/*
 * Runs one UDP socket on the event loop. bind() replaces the current socket and registers on_data
 * for readiness; each readiness reads one datagram, checks its length and passes it to the
 * callback, while a lasting receive error closes the socket before it is reported. The family
 * remembered by bind() decides how send_buffer builds its destination address.
 */
#include "src/runtime/XQUdpServerImpl.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/XQLog.h"

namespace tenvik {

XQUdpServerImpl::XQUdpServerImpl(std::shared_ptr<XQEventEngine> engine,
                                 quaro::transport::UdpServerCallback&& callback)
    : mCallback(std::make_shared<const quaro::transport::UdpServerCallback>(std::move(callback))),
      mEngine(std::move(engine)) {}

XQUdpServerImpl::~XQUdpServerImpl() {
  XQLog::getInstance(0)->getLogStream() << "~XQUdpServerImpl()";
  closeSocket();
}

void XQUdpServerImpl::closeSocket() {
  // The descriptor number is reset together with the socket object, so get_socket_fd() answers -1
  // whenever none is held.
  mSocket.reset();
  mFd = -1;
}

int XQUdpServerImpl::set_socket_ip_tos(bool on) {
  const int tos = on ? 160 : 0;
  return setsockopt(mFd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
}

bool XQUdpServerImpl::bind(int family) { return bind(family, std::string()); }

bool XQUdpServerImpl::bind(int family, const std::string& ip) {
  mFamily = family;
  closeSocket();
  if (!mEngine) return false;
  std::string address = ip;
  uint16_t port = 0;
  // The handler captures this object, which owns the socket and drops it in its destructor.
  mSocket = mEngine->udp_bind([this](int fd) { on_data(fd); }, family, address, port, 1);
  if (!mSocket->hasEvent()) {
    closeSocket();
    return false;
  }
  mFd = mSocket->fd();
  if (mFd == -1) {
    closeSocket();
    return false;
  }
  mLocalAddress = quaro::commons::ip::to_address(address, port);
  return true;
}

int XQUdpServerImpl::send_buffer(const std::string& ip, uint16_t port, const char* data, size_t length) {
  if (length > kMaxDatagram) return kSendTooLong;
  quaro::commons::ip::sockaddr_t to{};
  if (mFamily == AF_INET6) {
    to.sin6 = quaro::commons::ipv6::to_address(ip, port);
  } else if (mFamily == AF_INET) {
    to.sin = quaro::commons::ipv4_2::to_address(ip, port);
  }
  // Cleared so that an old error is not taken for this send's. A failure with errno 11 returns
  // -11; one that sets none, such as a missing engine, returns -22.
  errno = 0;
  if (!mEngine || mEngine->sendto(mFd, to, data, length) < 0) {
    const int error = errno;
    return error != 0 ? -error : -22;
  }
  return 0;
}

void XQUdpServerImpl::on_data(int fd) {
  quaro::commons::ip::sockaddr_t from{};
  socklen_t fromLength = sizeof(from);
  // The buffer is larger than the 1500-byte limit on purpose: a datagram of 2000 bytes shows its
  // real length and is dropped below, rather than arriving cut to a size that would pass.
  const ssize_t received = ::recvfrom(fd, mReceiveBuffer.data(), mReceiveBuffer.size(), 0, &from.sa, &fromLength);
  if (received < 0) {
    const int error = errno;
    // Nothing to read after all (a readiness the socket no longer has): wait for the next one.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    closeSocket();
    // The callbacks may destroy this server: nothing of it is touched after them.
    const auto callback = mCallback;
    if (callback->on_error) callback->on_error(this, error);
    return;
  }
  const auto length = static_cast<size_t>(received);
  // A datagram outside the limits is skipped without a report, and the socket stays open for the
  // next one.
  if (length < kMinDatagram || length > kMaxDatagram) return;
  const auto callback = mCallback;
  // The data pointer leads into this server's own buffer, which the next receive overwrites; a
  // callback that needs the bytes later must copy them.
  if (callback->on_datagram) callback->on_datagram(this, from, mReceiveBuffer.data(), length);
}

}  // namespace tenvik
