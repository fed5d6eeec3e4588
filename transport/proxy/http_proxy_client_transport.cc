/*
 * Turns a connection to a proxy into a tunnel in two phases told apart by state_. Until the tunnel
 * opens, bytes from the inner transport go to answer_, whose verdict either opens the tunnel or
 * raises an error; afterwards sends and received bytes pass through unchanged. Connect builds the
 * inner transport, so it has to come before any send. The inner callbacks hold a DestroyGuard
 * because the observer they call may destroy this object.
 */
#include "transport/proxy/http_proxy_client_transport.h"

#include <utility>

#include "transport/encoding/base64.h"
#include "transport/transport/generic_tcp_transport.h"
#include "transport/transport/tcp_transport.h"

namespace quaro::transport {
namespace {

constexpr int kTunnelClosed = 0;
constexpr int kTunnelOpen = 1;

}  // namespace

HttpProxyClientTransport::HttpProxyClientTransport(INetworkTransportObserver* observer,
                                                   std::shared_ptr<TransportDelegateInterface> delegate,
                                                   const NormalProxyConfig& settings, bool tls)
    : observer_(observer), delegate_(std::move(delegate)), tls_(tls) {
  settings_.Compose(settings);
  proxy_address_ = commons::ip::to_address(settings_.host, settings_.port);
}

HttpProxyClientTransport::~HttpProxyClientTransport() { inner_.reset(); }

std::string HttpProxyClientTransport::ConnectRequest(const commons::ip::sockaddr_t& destination,
                                                     const NormalProxyConfig& settings) {
  const std::string target = commons::ip::to_string(destination);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
  // Both parts must be set: with a username alone the request carries neither header.
  if (!settings.username.empty() && !settings.password.empty()) {
    request += "Host: " + target + "\r\n";
    request += "Proxy-Authorization: basic " + encoding::Base64Encode(settings.username + ":" + settings.password) +
               "\r\n";
  }
  // The empty line ends the header block; without it the proxy would keep waiting for more
  // headers.
  request += "\r\n";
  return request;
}

bool HttpProxyClientTransport::Connect(const sockaddr_t& remote, const sockaddr_t& local) {
  // From here until the proxy's 200, sends are turned away and incoming bytes are read as the
  // answer.
  state_ = kTunnelClosed;
  destination_ = remote;
  local_ = local;
  CryptoConfig crypto;
  crypto.enable_crypto = tls_;
  if (tls_) {
    // The proxy's certificate is checked like every other TLS peer's: against the trusted roots
    // and the proxy's own address (unless the platform asks all transports to skip checks).
    crypto.ignore_certificate = delegate_ && delegate_->IgnoreCertificate();
    crypto.verify_domain = settings_.host;
  }
  // Events climb from the TCP transport to the generic one and from there to this object, so each
  // layer is built with the one above it as observer. inner_ owns the generic transport and lets
  // go of one left from an earlier Connect.
  auto* generic = new GenericTcpTransport(this, delegate_, crypto);
  NetworkTransportPtr link(new TcpTransport(generic, delegate_));
  generic->RegisterTransport(link);
  inner_.reset(generic);
  // An answer already judged in an earlier attempt would make OnData swallow the new one unread.
  answer_.Clear();
  // The result covers only the start of the inner connect; the tunnel itself is reported later
  // through the observer.
  return inner_->Connect(proxy_address_, commons::ip::sockaddr_t{});
}

bool HttpProxyClientTransport::Connect(const sockaddr_t&, const std::vector<uint8_t>&) { return false; }

void HttpProxyClientTransport::MarkAsCellular() {
  if (inner_) inner_->MarkAsCellular();
}

int HttpProxyClientTransport::SendMessage(const commons::packet& packet) {
  if (state_ != kTunnelOpen) return kSendTunnelNotOpen;
  if (!inner_) return kSendNotConnected;
  return inner_->SendMessage(packet);
}

int HttpProxyClientTransport::SendBuffer(const char* data, size_t length) {
  if (state_ != kTunnelOpen) return kSendTunnelNotOpen;
  if (!inner_) return kSendNotConnected;
  return inner_->SendBuffer(data, length);
}

// Reaches only the present inner transport: a value set before Connect is not remembered.
void HttpProxyClientTransport::SetTimeout(uint32_t ms) {
  if (inner_) inner_->SetTimeout(ms);
}

bool HttpProxyClientTransport::IsConnected() { return state_ == kTunnelOpen && inner_ && inner_->IsConnected(); }

void HttpProxyClientTransport::Destroy() {
  // When a running callback defers the deletion, the observer is dropped at once so that it hears
  // nothing more.
  if (!DestroyGuard<HttpProxyClientTransport>::DestroyOrDefer(this)) observer_ = nullptr;
}

void HttpProxyClientTransport::OnConnect(INetworkTransport*, bool ok) {
  DestroyGuard<HttpProxyClientTransport> guard(this);
  if (!ok) {
    state_ = kTunnelClosed;
    if (observer_ != nullptr) observer_->OnConnect(this, false);
    return;
  }
  // Goes straight to inner_, as this class's own SendBuffer refuses data until the tunnel is open.
  // The observer is not told of success yet.
  const std::string request = ConnectRequest(destination_, settings_);
  if (inner_) inner_->SendBuffer(request.data(), request.size());
}

void HttpProxyClientTransport::OnError(INetworkTransport*, TransportErrorType error) {
  DestroyGuard<HttpProxyClientTransport> guard(this);
  RaiseError(error);
}

void HttpProxyClientTransport::RaiseError(TransportErrorType error) {
  state_ = kTunnelClosed;
  if (observer_ != nullptr) observer_->OnError(this, error);
}

int HttpProxyClientTransport::OnData(INetworkTransport*, const char* data, size_t length) {
  DestroyGuard<HttpProxyClientTransport> guard(this);
  if (state_ == kTunnelOpen) {
    return observer_ != nullptr ? observer_->OnData(this, data, length) : static_cast<int>(length);
  }
  // After a refusal the rest of the proxy's bytes are not judged again.
  if (answer_.finished()) return static_cast<int>(length);
  // If a 100-byte chunk holds the last 39 bytes of the answer, this becomes 39 and the other 61
  // are offered again.
  size_t answer_bytes = length;
  const HttpConnectAnswer::Result result = answer_.Feed(data, length, &answer_bytes);
  if (result == HttpConnectAnswer::Result::kIncomplete) return static_cast<int>(length);
  // If the observer asked for destruction inside its callback, the whole chunk counts as consumed,
  // so nothing is offered again.
  if (!HandleHttpResponse(result) || guard_.destroy_requested) return static_cast<int>(length);
  // Bytes after the answer already belong to the tunnel: leaving them unconsumed makes the inner
  // transport offer them again, now passed through to the observer.
  return static_cast<int>(answer_bytes);
}

bool HttpProxyClientTransport::HandleHttpResponse(HttpConnectAnswer::Result result) {
  if (result == HttpConnectAnswer::Result::kTunnelOpen) {
    if (delegate_) {
      delegate_->GetLogger()->Write(kLogInfo,
                                    "[hpc] http proxy tcp connection established. proxy address: %s, remote address: %s",
                                    commons::ip::to_desensitize_string(proxy_address_).c_str(),
                                    commons::ip::to_desensitize_string(destination_).c_str());
    }
    // Set before the callback, so that the observer can send from within OnConnect.
    state_ = kTunnelOpen;
    if (observer_ != nullptr) observer_->OnConnect(this, true);
    return true;
  }
  if (delegate_) {
    delegate_->GetLogger()->Write(kLogWarning, "[hpc] http response with error, code: %u, %s", answer_.status(),
                                  answer_.body().c_str());
  }
  RaiseError(kErrorProxyRefused);
  return false;
}

}  // namespace quaro::transport
