// A connection under handshake (client or server side) and the two objects it reports to: the
// Delegate (the connection builder), which gets the result of the handshake or its failure, and
// the CertChainDelegate (the handshake helper), which compresses and decompresses certificate
// chains. Every delegate report may destroy the reporting connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/crypto/compressed_certs_cache.h"
#include "kvt/handshake/handshake_type.h"
#include "kvt/handshake/initial_packet_processor.h"
#include "kvt/network/connection.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/packet_writer_interface.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/initial_packet.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class DanglingConnectionInterface : public InitialPacketProcessor {
 public:
  // The owner of a connection under handshake.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The attempt of |connection| toward |remote| failed with |event|.
    virtual void OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& remote,
                                  ErrorEventType event) = 0;
    // The handshake finished (|type|): |writer| sends to the peer, |info| starts the connection,
    // |cached_datagrams| arrived before it, |received_config| is the peer's option block,
    // |sent_early_data| and |received_early_data| travelled in the handshake, |own_packet| and
    // |peer_packet| are the last handshake packets of each side, |crypters| protect the packets
    // (null for a connection without crypto), |context| is the user's.
    virtual void OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                                     const Connection::InitialInfo& info,
                                     std::vector<memory::MemSlice> cached_datagrams, const KvtConfig& received_config,
                                     std::vector<uint8_t> sent_early_data, std::vector<uint8_t> received_early_data,
                                     const InitialPacket& own_packet, const InitialPacket& peer_packet,
                                     std::shared_ptr<CrypterPair> crypters, uint64_t context) = 0;
    // A new syn |packet| arrived on |network| at |local| from |remote| for an attempt in progress.
    virtual void OnClientReconnect(NetworkInterface* network, const NetworkAddress& local,
                                   const NetworkAddress& remote, const InitialPacket& packet) = 0;
    // Both sides sent a syn; |peer_syn| is the peer's syn number with the valid bit.
    virtual void OnSimultaneousOpen(PacketNumber peer_syn) = 0;
  };

  // Compresses and decompresses certificate chains for the handshakes.
  class CertChainDelegate {
   public:
    virtual ~CertChainDelegate() = default;
    // Returns the pieces of the compressed |chain| for a client with |common_set_hashes| and
    // |cached_cert_hashes|; |out_length| receives the compressed chain's length.
    virtual std::vector<std::string> GetCompressedChain(const std::shared_ptr<const CertChain>& chain,
                                                        std::string_view common_set_hashes,
                                                        std::string_view cached_cert_hashes, size_t* out_length) = 0;
    // Decompresses |compressed| into |out_chain|; false when it does not decompress. Nothing is
    // kept: the chain is the peer's word until its proof verifies.
    virtual bool GetDecompressedChain(std::string_view compressed, std::vector<std::string>* out_chain) = 0;
    // Keeps |chain|, whose proof has verified, for the compression of later handshakes.
    virtual void OnChainVerified(const std::vector<std::string>& chain) = 0;
    // Returns the hashes of the certificates this client holds (8 bytes each).
    virtual std::string GetCachedCertHashes() = 0;
  };

  // Processes a data datagram that arrived on |network| at |local| from |remote| before the
  // connection exists; the result is the implementer's.
  virtual bool ProcessDataPacket(NetworkInterface* network, const NetworkAddress& local,
                                 const NetworkAddress& remote, const memory::MemSlice& datagram) = 0;
  // Makes |delegate| (not owned; may be null) the receiver of the reports.
  virtual void RegisterDelegate(Delegate* delegate) = 0;
  // Returns the connection id of the attempt, when it has one.
  virtual Optional<uint64_t> connection_id() const = 0;
  // Returns the peer's address.
  virtual const NetworkAddress& remote() const = 0;
  // Returns the user's context of the attempt (0 on the server side).
  virtual uint64_t GetContext() const = 0;
};

}  // namespace quaro::kvt
