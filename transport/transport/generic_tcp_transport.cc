/*
 * Carries a byte stream over an owned link, optionally through a TLS engine placed between the
 * link and the observer. Received bytes go from OnData to Feed, directly or through tls_ and
 * OnDecryptedData, and the stream buffer passes them on. Outgoing bytes reach the link directly or
 * through tls_ and OnEncryptedData, which queues what the link cannot take until OnCanWrite drains
 * it. With encryption on, success is reported only after the handshake. Calls to the observer from
 * link events run under a DestroyGuard, since it may call Destroy() from inside them.
 */
#include "transport/transport/generic_tcp_transport.h"

#include <string>

namespace quaro::transport {

namespace {
// RemoteAddress() and LocalAddress() return references, so their fallback must outlive the call.
const commons::ip::sockaddr_t kNoAddress{};
}

GenericTcpTransport::GenericTcpTransport(INetworkTransportObserver* observer,
                                         std::shared_ptr<TransportDelegateInterface> delegate, CryptoConfig crypto)
    : observer_(observer), delegate_(std::move(delegate)), crypto_(std::move(crypto)) {}

GenericTcpTransport::~GenericTcpTransport() {
  pending_encrypted_.clear();
  deferred_error_timer_.reset();
  stream_buffer_.reset();
  tls_.reset();
  if (link_) link_->Destroy();
}

void GenericTcpTransport::RegisterTransport(NetworkTransportPtr& link) {
  if (link_) link_->Destroy();
  // Takes ownership: the raw pointer is given back through Destroy(), here or in the destructor.
  link_ = link.release();
}

bool GenericTcpTransport::Connect(const sockaddr_t& remote, const sockaddr_t& local) {
  return link_ && link_->Connect(remote, local);
}

bool GenericTcpTransport::Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early_data) {
  return link_ && link_->Connect(remote, early_data);
}

void GenericTcpTransport::MarkAsCellular() {
  if (link_) link_->MarkAsCellular();
}

void GenericTcpTransport::SetTimeout(uint32_t ms) {
  if (link_) link_->SetTimeout(ms);
}

bool GenericTcpTransport::IsConnected() {
  if (!link_ || !link_->IsConnected()) return false;
  // Between the link's connect and the end of the handshake this is false, so SendBuffer refuses
  // application data.
  return !crypto_.enable_crypto || (tls_ && tls_->IsConnected());
}

const commons::ip::sockaddr_t& GenericTcpTransport::RemoteAddress() {
  return link_ ? link_->RemoteAddress() : kNoAddress;
}

const commons::ip::sockaddr_t& GenericTcpTransport::LocalAddress() {
  return link_ ? link_->LocalAddress() : kNoAddress;
}

TransportType GenericTcpTransport::Type() { return link_ ? link_->Type() : kTransportTcp; }

bool GenericTcpTransport::CanWrite() { return link_ && link_->CanWrite() && pending_encrypted_.empty(); }

void GenericTcpTransport::Destroy() {
  // A true result means this object is already deleted, so observer_ is touched only when deletion
  // was deferred.
  if (!DestroyGuard<GenericTcpTransport>::DestroyOrDefer(this)) observer_ = nullptr;
}

void GenericTcpTransport::OnConnect(INetworkTransport*, bool ok) {
  DestroyGuard<GenericTcpTransport> guard(this);
  if (ok && crypto_.enable_crypto) {
    // A host name is always checked: with none given, the name dialled (the server name sent, else
    // the address connected to) is what the certificate must be issued for.
    if (crypto_.verify_domain.empty()) {
      crypto_.verify_domain = !crypto_.sni.empty() ? crypto_.sni : commons::ip::address_to_ip(RemoteAddress());
    }
    tls_ = make_tls_handler_(this);
    if (!tls_->Initialize(crypto_)) {
      // Without an engine no handshake result would ever come: report the failure now.
      ConnectInternal(false);
      return;
    }
    tls_->Connect();
    return;
  }
  ConnectInternal(ok);
}

void GenericTcpTransport::OnTlsConnect(bool ok, long long verify_result) {
  cert_verify_code_ = CertVerifyCodeFromVerifyResult(verify_result);
  std::string suffix;
  if (!ok) {
    suffix = ", cert verify code: " + std::to_string(verify_result) + " " + CertVerifyCodeToString(cert_verify_code_);
    if (IsCertVerifyFailure(cert_verify_code_)) suffix += ", unrecoverable error!";
  }
  delegate_->GetLogger()->Write(kLogInfo, "tcptls handshake %s with %s%s", ok ? "success" : "failure",
                                commons::ip::to_desensitize_string(RemoteAddress()).c_str(), suffix.c_str());
  ConnectInternal(ok);
}

void GenericTcpTransport::ConnectInternal(bool ok) {
  if (!ok) {
    delegate_->GetLogger()->Write(kLogInfo, "%s generic tcp connect fail, remote: %s, verify_domain: %s", "[facility]",
                                  commons::ip::to_desensitize_string(commons::ip::address_to_ip(RemoteAddress())).c_str(),
                                  crypto_.verify_domain.c_str());
  } else if (!stream_buffer_) {
    // Made before the observer learns of the connection; until then Feed discards its input.
    stream_buffer_ = std::make_unique<commons::stream_buffer>(
        [this](const char* data, size_t length) {
          // Without an observer the bytes count as taken, so they do not pile up in the cache.
          return observer_ ? observer_->OnData(this, data, length) : static_cast<int>(length);
        },
        kMaxCacheSize);
  }
  if (observer_) observer_->OnConnect(this, ok);
}

int GenericTcpTransport::OnData(INetworkTransport*, const char* data, size_t length) {
  DestroyGuard<GenericTcpTransport> guard(this);
  if (tls_) {
    tls_->ReceiveData(data, length);
  } else {
    Feed(data, length);
  }
  return static_cast<int>(length);
}

void GenericTcpTransport::OnDecryptedData(const char* data, size_t length) { Feed(data, length); }

void GenericTcpTransport::Feed(const char* data, size_t length) {
  // A false result (a tail the full cache could not take) is not acted on: the observers here
  // take every whole packet as it completes (at most 65,535 bytes), far below the cache, so only
  // an observer that stopped taking bytes could fill it.
  if (stream_buffer_) (void)stream_buffer_->receive(data, length);
}

int GenericTcpTransport::SendBuffer(const char* data, size_t length) {
  if (!IsConnected() || !CanWrite()) return kSendNotConnected;
  if (!tls_) return link_->SendBuffer(data, length);
  const int rc = tls_->SendData(data, length);
  // The engine reports bytes taken while callers here get 0 for success: 100 of 100 becomes 0, 60
  // of 100 is a failure.
  if (rc >= 0 && static_cast<size_t>(rc) == length) return 0;
  // The error is raised from a timer, after this call has returned, so the observer is not
  // re-entered during its own send. The timer repeats, so RaiseError must reset it.
  if (!deferred_error_timer_) {
    deferred_error_timer_ = delegate_->CreateTimer([this] { RaiseError(kTransportErrorTlsWrite); }, 0, true);
  }
  return kSendNotConnected;
}

int GenericTcpTransport::SendMessage(const commons::packet& packet) {
  packer_.Reset();
  packet.pack(packer_);
  return SendBuffer(reinterpret_cast<const char*>(packer_.data()), packer_.length());
}

int GenericTcpTransport::OnEncryptedData(const char* data, size_t length) {
  // Asks the link alone, as handshake records pass here while this transport's IsConnected() is
  // still false.
  if (!link_ || !link_->IsConnected()) return kSendNotConnected;
  if (CanWrite()) {
    if (link_->SendBuffer(data, length) == 0) return static_cast<int>(length);
    // A refusal by a link that still claims to be writable is a real failure; a full link falls
    // through to the queue.
    if (link_->CanWrite()) return kSendNotConnected;
  }
  // The link cannot take bytes now, or earlier chunks wait: keep the order.
  pending_encrypted_.emplace_back(data, length);
  return static_cast<int>(length);
}

void GenericTcpTransport::OnCanWrite(INetworkTransport*) {
  if (CanWrite()) return;
  DestroyGuard<GenericTcpTransport> guard(this);
  while (!pending_encrypted_.empty() && link_->CanWrite()) {
    const std::string& chunk = pending_encrypted_.front();
    // A refused chunk stays at the front for the next OnCanWrite; chunk refers into the queue, so
    // it is popped only after sending.
    if (link_->SendBuffer(chunk.data(), chunk.size()) != 0) break;
    pending_encrypted_.pop_front();
  }
  if (CanWrite() && observer_) observer_->OnCanWrite(this);
}

void GenericTcpTransport::OnError(INetworkTransport*, TransportErrorType error) { RaiseError(error); }

void GenericTcpTransport::RaiseError(TransportErrorType error) {
  DestroyGuard<GenericTcpTransport> guard(this);
  // Cancelled first, so that a link error arriving before a deferred write error leads to one
  // report.
  deferred_error_timer_.reset();
  if (observer_) observer_->OnError(this, error);
}

}  // namespace quaro::transport
