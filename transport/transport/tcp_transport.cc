/*
 * Passes bytes between one platform TCP client and the observer without queuing any. Connect makes
 * and starts the client, whose callbacks come back as connect, data, error and write-ready
 * reports. Sending is gated by can_write_, which a successful connect opens, a "not now" from the
 * socket closes and the next write-ready opens again. DestroyGuard brackets the code that calls
 * the observer, so that a Destroy() made from there can be deferred.
 */
#include "transport/transport/tcp_transport.h"

namespace quaro::transport {

TcpTransport::TcpTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate)
    : observer_(observer), delegate_(std::move(delegate)) {}

TcpTransport::~TcpTransport() {
  // Timer and client both hold callables that capture this, so they go first.
  connect_failure_timer_.reset();
  client_.reset();
}

bool TcpTransport::Connect(const sockaddr_t& remote, const sockaddr_t& local) {
  // client_ is reset only in the destructor, so a transport whose connect failed cannot be reused.
  if (client_) return false;
  DestroyGuard<TcpTransport> guard(this);
  remote_ = remote;
  local_ = local;
  TcpClientCallback callback;
  callback.on_connected = [this](TcpClientInterface*, bool ok) { OnClientConnected(ok); };
  callback.on_data = [this](TcpClientInterface*, const char* data, size_t length) {
    return OnClientData(data, length);
  };
  callback.on_socket_error = [this](TcpClientInterface*) { OnClientError(); };
  callback.on_ready_to_write = [this](TcpClientInterface*) { OnClientReadyToWrite(); };
  client_ = delegate_->CreateTcpClient(commons::ip::address_to_ip(remote),
                                       commons::ip::address_to_port(remote), std::move(callback));
  if (!client_) return false;
  client_->connect();
  return true;
}

bool TcpTransport::Connect(const sockaddr_t&, const std::vector<uint8_t>&) { return false; }

void TcpTransport::MarkAsCellular() {
  if (client_) client_->mark_as_cellular();
}

void TcpTransport::SetTimeout(uint32_t ms) {
  // Before Connect there is no client, and the value is dropped rather than kept for later.
  if (client_) client_->set_timeout(ms);
}

bool TcpTransport::IsConnected() { return client_ && client_->is_connected(); }

int TcpTransport::SendMessage(const commons::packet& packet) {
  packer_.Reset();
  packet.pack(packer_);
  return SendBuffer(reinterpret_cast<const char*>(packer_.data()), packer_.length());
}

int TcpTransport::SendBuffer(const char* data, size_t length) {
  // A connected but blocked socket gives the same code as a missing connection; CanWrite() tells a
  // blocked one apart.
  if (!IsConnected() || !can_write_) return kSendNotConnected;
  const long rc = client_->send_buffer(data, length);
  if (rc == -1 && client_->has_error_write_not_ready()) can_write_ = false;
  return static_cast<int>(rc);
}

void TcpTransport::Destroy() {
  // On false the object still exists, and clearing the observer silences later callbacks.
  if (!DestroyGuard<TcpTransport>::DestroyOrDefer(this)) observer_ = nullptr;
}

void TcpTransport::OnClientConnected(bool ok) {
  DestroyGuard<TcpTransport> guard(this);
  if (ok) {
    can_write_ = true;
    ReportConnect(true);
    return;
  }
  // A failed connect is reported from the loop, never inside the client's own callback.
  connect_failure_timer_ = delegate_->CreateTimer([this] { ReportConnect(false); }, 0, true);
}

void TcpTransport::ReportConnect(bool ok) {
  DestroyGuard<TcpTransport> guard(this);
  // The failure timer is a repeating one, so dropping it here limits the failure to one report.
  connect_failure_timer_.reset();
  if (observer_) observer_->OnConnect(this, ok);
}

int TcpTransport::OnClientData(const char* data, size_t length) {
  // Taken now because the guard's callable needs the pointer when destruction is under way.
  TcpClientInterface* client = client_.get();
  DestroyGuard<TcpTransport> guard(this, [this, client] { delegate_->DeleteLater(client); });
  // Without an observer the whole length counts as consumed, which discards the data.
  return observer_ ? observer_->OnData(this, data, length) : static_cast<int>(length);
}

void TcpTransport::OnClientError() {
  DestroyGuard<TcpTransport> guard(this);
  if (observer_) observer_->OnError(this, kTransportErrorSocket);
}

void TcpTransport::OnClientReadyToWrite() {
  // Only a change from blocked to writable is announced.
  if (can_write_) return;
  DestroyGuard<TcpTransport> guard(this);
  can_write_ = true;
  if (observer_) observer_->OnCanWrite(this);
}

}  // namespace quaro::transport
