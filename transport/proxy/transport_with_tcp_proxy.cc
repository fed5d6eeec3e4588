/*
 * Maps the transport interface onto one channel of a proxy client: Connect requests the channel,
 * the client answers through the callbacks, and sends use the link id that OnChannelCreated
 * delivered. Once client_ is null it stays null, so later connects and sends fail. Observer calls
 * come last, after the state is updated, so the object is not touched again if the observer
 * destroys it inside the call.
 */
#include "transport/proxy/transport_with_tcp_proxy.h"

namespace quaro::transport {

TransportWithTcpProxy::TransportWithTcpProxy(INetworkTransportObserver* observer, IProxyClientTcp* client,
                                             ChannelType type)
    : observer_(observer), client_(client), type_(type) {}

TransportWithTcpProxy::~TransportWithTcpProxy() {
  if (client_ != nullptr) client_->CloseChannel(type_, this);
}

// Gives up a channel from an earlier Connect first. True means only that the request was accepted;
// the outcome comes through OnConnect.
bool TransportWithTcpProxy::Connect(const sockaddr_t& remote, const sockaddr_t& local) {
  if (client_ == nullptr) return false;
  connected_ = false;
  remote_ = remote;
  local_ = local;
  client_->CloseChannel(type_, this);
  if (client_->CreateChannel(this, type_, remote_)) return true;
  // A client that refuses the channel keeps no record of this transport, so it could not tell it
  // when it goes away: the transport lets go of it now (after clearing anything the refused
  // request left with it) and stays unconnected.
  IProxyClientTcp* client = client_;
  client_ = nullptr;
  client->CloseChannel(type_, this);
  return false;
}

bool TransportWithTcpProxy::Connect(const sockaddr_t&, const std::vector<uint8_t>&) { return false; }

int TransportWithTcpProxy::SendMessage(const commons::packet& packet) {
  packer_.Reset();
  packet.pack(packer_);
  return SendBuffer(reinterpret_cast<const char*>(packer_.data()), packer_.length());
}

int TransportWithTcpProxy::SendBuffer(const char* data, size_t length) {
  if (client_ == nullptr || !connected_) return kSendNoChannel;
  // Each datagram names its destination, while a TCP link had its remote fixed when the channel
  // was created.
  if (type_ == kUdpChannel) return client_->SendUdpBuffer(link_id_, remote_, data, length);
  return client_->SendTcpBuffer(link_id_, data, length);
}

TransportType TransportWithTcpProxy::Type() {
  return type_ == kUdpChannel ? kTransportUdpTcpProxy : kTransportTcpTcpProxy;
}

// A close before OnChannelCreated is reported as OnConnect with false; the same close afterwards
// is reported as OnError with 1.
void TransportWithTcpProxy::EndChannel(TransportErrorType error) {
  if (connected_) {
    connected_ = false;
    if (observer_ != nullptr) observer_->OnError(this, error);
  } else if (observer_ != nullptr) {
    observer_->OnConnect(this, false);
  }
}

void TransportWithTcpProxy::OnChannelCreated(uint16_t link_id) {
  link_id_ = link_id;
  connected_ = true;
  if (observer_ != nullptr) observer_->OnConnect(this, true);
}

// Keeps client_, so Connect can be called again on the same transport.
void TransportWithTcpProxy::OnChannelClosed() { EndChannel(kErrorChannelClosed); }

void TransportWithTcpProxy::OnProxyDisconnected() {
  IProxyClientTcp* client = client_;
  client_ = nullptr;
  if (client != nullptr) client->CloseChannel(type_, this);
  EndChannel(kErrorProxyDisconnected);
}

void TransportWithTcpProxy::OnProxyData(const char* data, size_t length) {
  if (observer_ != nullptr) observer_->OnData(this, data, length);
}

// Makes no CloseChannel call, unlike OnProxyDisconnected, because the client is already being
// destroyed.
void TransportWithTcpProxy::OnProxyDestroyed() {
  client_ = nullptr;
  EndChannel(kErrorProxyDestroyed);
}

}  // namespace quaro::transport
