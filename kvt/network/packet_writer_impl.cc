/*
 * Sends datagrams through a shared network object, from a fixed local address or from whichever
 * one the network picks. The constructor used settles that choice, which selects the send overload
 * in Write and carries over to clones.
 */
#include "kvt/network/packet_writer_impl.h"

namespace quaro::kvt {

PacketWriterImpl::PacketWriterImpl(std::shared_ptr<NetworkInterface> network, const NetworkAddress& local,
                                   const NetworkAddress& remote)
    : network_(std::move(network)), has_local_(true), local_(local), remote_(remote) {}

PacketWriterImpl::PacketWriterImpl(std::shared_ptr<NetworkInterface> network, const NetworkAddress& remote)
    : network_(std::move(network)), has_local_(false), remote_(remote) {}

bool PacketWriterImpl::Write(memory::MemSliceSpan&& datagram, PacketOptions options) {
  if (!network_) return false;
  // The serializer works on the span itself, so it must run before the send; its refusal ends the
  // write with nothing sent.
  if (serializer_ != nullptr && !serializer_->SerializeTo(&datagram)) return false;
  if (has_local_) return network_->SendBufferWithOpt(local_, remote_, datagram, options);
  return network_->SendBufferWithOpt(remote_, datagram, options);
}

std::unique_ptr<PacketWriterInterface> PacketWriterImpl::Clone(const NetworkAddress& local,
                                                               const NetworkAddress& remote) const {
  std::unique_ptr<PacketWriterImpl> clone = has_local_ ? std::make_unique<PacketWriterImpl>(network_, local, remote)
                                                       : std::make_unique<PacketWriterImpl>(network_, remote);
  // The clone shares this unowned pointer, so the serializer must outlive both writers.
  clone->SetForgedProtocolSerializer(serializer_);
  return clone;
}

}  // namespace quaro::kvt
