/*
 * Carries the protocol client's calls down to one wrapped transport and brings that transport's
 * events back up to a single callback. A transport must be set before connect, which only starts
 * the connection; OnConnect later sets the flag that sendBuffer checks. Events from a transport
 * other than the one held are logged and go no further.
 */
#include "protocol/XQNetworkChatTransport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/XQLog.h"
#include "foundation/XQTimeUtil.h"
#include "transport/commons/ip.h"

namespace tenvik::protocol {

namespace {
Logstream info() { return XQLog::getInstance(0)->getLogStream(); }
}  // namespace

XQNetworkChatTransport::~XQNetworkChatTransport() {
  info() << mTag << "Destroy domain:" << mHost;
  // Cleared before the transport goes, so isConnected already answers false while the transport is
  // being destroyed.
  mConnected = false;
  mTransport.reset();
}

void XQNetworkChatTransport::setTransport(quaro::transport::NetworkTransportPtr transport) {
  info() << mTag << "SetTransport";
  mTransport = std::move(transport);
}

bool XQNetworkChatTransport::connect(const std::string& host, int port, int timeout, const std::string& initialData) {
  if (!mTransport) return false;
  // An existing connection counts as success; the host, port and initial data of this call are
  // then ignored.
  if (isConnected()) {
    info() << mTag << "already been connected";
    return true;
  }
  info() << mTag << "start connect domain:" << host << " port:" << port;
  // Kept for the session id, which is built only once the connection succeeds.
  mHost = host;
  mPort = port;
  const quaro::commons::ip::sockaddr_t remote = quaro::commons::ip::to_address(host, static_cast<uint16_t>(port));
  mTransport->SetTimeout(static_cast<uint32_t>(timeout));
  return startConnect(*mTransport, remote, initialData);
}

int XQNetworkChatTransport::sendBuffer(const std::string& bytes) {
  info() << mTag << "sendBuffer length:" << bytes.size();
  // Without a transport nothing can be sent: a failure, never a success.
  if (!mTransport) return kNoTransport;
  if (!isConnected()) {
    info() << mTag << "sendBuffer failed:not connected";
    return -1;
  }
  const int result = mTransport->SendBuffer(bytes.data(), bytes.size());
  if (result != 0) XQLog::getInstance(0)->getErrorLogStream() << mTag << "sendBuffer failed:" << result;
  return result;
}

void XQNetworkChatTransport::OnConnect(quaro::transport::INetworkTransport* transport, bool ok) {
  info() << mTag << "OnConnect:" << ok;
  if (transport != mTransport.get()) return;
  mConnected = ok;
  // Built before the callback runs, so the callback can already read the new id through sessionId.
  if (ok) buildSessionId();
  // The callback may have this chat transport deleted by a later loop task: nothing follows it.
  if (mCallback) mCallback->onConnected(this, ok);
}

void XQNetworkChatTransport::OnError(quaro::transport::INetworkTransport* transport,
                                     quaro::transport::TransportErrorType error) {
  info() << mTag << "OnError:" << error;
  if (mCallback && transport == mTransport.get()) mCallback->onError(this, error);
}

int XQNetworkChatTransport::OnData(quaro::transport::INetworkTransport* transport, const char* data, size_t length) {
  info() << mTag << "OnData length:" << length;
  if (mCallback && transport == mTransport.get()) mCallback->onData(this, data, length);
  // The full length is returned whether or not a callback received the data.
  return static_cast<int>(length);
}

// Joins the time, descriptor, local port, host and remote port with colons: descriptor 7, local
// port 50000, host h and port 443 end the id with ":7:50000:h:443". The local port stays 0 when
// there is no descriptor or getsockname fails.
void XQNetworkChatTransport::buildSessionId() {
  const int fd = mTransport->SocketFd();
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  uint16_t localPort = 0;
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) localPort = ntohs(local.sin_port);
  mSessionId = XQTimeUtil::strTimestamp() + ":" + std::to_string(fd) + ":" + std::to_string(localPort) + ":" + mHost +
               ":" + std::to_string(mPort);
}

}  // namespace tenvik::protocol
