// The packet writer of a connection: sends each datagram between its address pair through the
// network, with the connection's disguise header in front when there is one. The handshake makes
// one per connection; the connection clones it for further paths.
#pragma once

#include <memory>

#include "kvt/network/forged_protocol_serializer.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/packet_writer_interface.h"

namespace quaro::kvt {

class PacketWriterImpl : public PacketWriterInterface {
 public:
  // A writer from |local| to |remote| over |network|.
  PacketWriterImpl(std::shared_ptr<NetworkInterface> network, const NetworkAddress& local,
                   const NetworkAddress& remote);
  // A writer to |remote| over |network| from whichever local address serves it.
  PacketWriterImpl(std::shared_ptr<NetworkInterface> network, const NetworkAddress& remote);
  PacketWriterImpl(const PacketWriterImpl&) = delete;
  PacketWriterImpl& operator=(const PacketWriterImpl&) = delete;

  // Puts the disguise header in front (when set) and hands |datagram| with |options| to the
  // network; false when either refuses.
  bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) override;
  const NetworkAddress& remote() const override { return remote_; }
  const NetworkAddress& local() const override { return local_; }
  bool IsWriteBlocked() const override { return false; }
  void UpdateRemoteAddress(const NetworkAddress& remote) override { remote_ = remote; }
  // Returns a writer on the same network (to |remote| from |local| when this writer knows its
  // local address, else to |remote| only) with the same disguise header.
  std::unique_ptr<PacketWriterInterface> Clone(const NetworkAddress& local,
                                               const NetworkAddress& remote) const override;
  void SetForgedProtocolSerializer(ForgedProtocolSerializer* serializer) override { serializer_ = serializer; }

  bool has_local() const { return has_local_; }

 private:
  std::shared_ptr<NetworkInterface> network_;
  bool has_local_;
  ForgedProtocolSerializer* serializer_ = nullptr;
  NetworkAddress local_;
  NetworkAddress remote_;
};

}  // namespace quaro::kvt
