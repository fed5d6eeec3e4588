// The client side of the kvt handshake: one connection attempt toward one remote address, from
// the first client hello to the report of everything a Connection needs (or of the failure). It
// retransmits its hello, answers the server hello or a peer's hello in a simultaneous open,
// collects a certificate chain in pieces, verifies the server's proof, derives the crypter pair
// and may establish with zero round trips. Made by the connection builder per Connect; released
// through Destroy (every report to the delegate may do so). Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/delayed_destructor.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/crypto/key_exchange_private_key_source.h"
#include "kvt/crypto/private_key.h"
#include "kvt/crypto/proof_verifier.h"
#include "kvt/crypto/synchronous_key_exchange.h"
#include "kvt/handshake/dangling_connection_interface.h"
#include "kvt/handshake/zero_rtt_handshake_helper.h"
#include "kvt/network/platform_interface.h"
#include "kvt/network/session_builder_interface.h"
#include "transport/base/alarm.h"

namespace quaro::kvt {

class DanglingClientConnection : public DanglingConnectionInterface, public DelayedDestructor {
 public:
  enum ConnectionState : uint8_t { kUnconnected = 0, kSynSent = 1, kSynReceived = 2 };

  // The wait before the first retransmission of a client hello when no RTT is measured.
  static constexpr time::Time::Delta kClientHelloTimeout = time::Time::Delta::FromMilliseconds(150);
  // The most bytes of data datagrams kept until the connection exists.
  static constexpr size_t kMaxCachedBytes = 0x3FFF;

  // The client's crypto offer: its key exchange and the map sent as CPTO (AEAD, KEXS, PUBS, NONC).
  class CryptoClientConfig {
   public:
    // An offer over a fresh exchange of kind |key_exchange| with cipher |aead|.
    CryptoClientConfig(Random* random, KvtTag key_exchange, KvtTag aead);
    // An offer over an exchange on |private_key| of kind |key_exchange| with cipher |aead|.
    CryptoClientConfig(const PrivateKey& private_key, KvtTag key_exchange, KvtTag aead);
    CryptoClientConfig(const CryptoClientConfig&) = delete;
    CryptoClientConfig& operator=(const CryptoClientConfig&) = delete;

    void set_aead(KvtTag aead);
    // Replaces the exchange and the offer's PUBS and KEXS.
    void set_key_exchange(std::unique_ptr<SynchronousKeyExchange> exchange);
    void set_nonce(std::string_view nonce);
    // The exchange; null when it could not be made.
    const SynchronousKeyExchange* key_exchange() const { return key_exchange_.get(); }
    KvtTag aead() const;
    const KvtTagValueMap& cipher_config() const { return cipher_config_; }

   private:
    std::unique_ptr<SynchronousKeyExchange> key_exchange_;
    KvtTagValueMap cipher_config_;
  };

  // The pieces of a compressed certificate chain gathered from server hellos.
  class CachedCertChainPieces {
   public:
    // Pieces of a chain of |length| bytes cut into |count| pieces, piece 0 carried by |base|.
    CachedCertChainPieces(uint8_t count, uint16_t length, PacketNumber base)
        : count_(count), length_(length), base_(base) {}

    // Stores piece |index|; true only when that index was new.
    bool AddPiece(uint8_t index, std::string_view piece);
    // True when piece |index| belongs to the packet numbered |packet_number|.
    bool IsValidPiece(PacketNumber packet_number, uint8_t index) const;
    // Returns the compressed chain; empty while fewer than half the pieces are present or when
    // they do not decode.
    std::string PieceTogether() const;

    size_t size() const { return pieces_.size(); }
    uint8_t count() const { return count_; }
    // True when enough pieces are present to rebuild the chain.
    bool IsComplete() const { return pieces_.size() >= count_ / 2u; }

   private:
    std::map<uint8_t, std::string> pieces_;
    uint8_t count_;
    uint16_t length_;
    PacketNumber base_;
  };

  // A client over |platform| and |network| reporting to |delegate| (both may be null until
  // registered), with |cert_chain_delegate| for certificate chains, a copy of |config| (may be
  // null), and the host's optional |zero_rtt_helper| and |private_key_source| (none owned).
  DanglingClientConnection(std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                           Delegate* delegate, CertChainDelegate* cert_chain_delegate, const KvtConfig* config,
                           ZeroRttHandshakeHelper* zero_rtt_helper, KeyExchangePrivateKeySource* private_key_source);
  ~DanglingClientConnection() override;
  DanglingClientConnection(const DanglingClientConnection&) = delete;
  DanglingClientConnection& operator=(const DanglingClientConnection&) = delete;

  // Starts the attempt toward |remote| with |params|: sends the client hello. False, without
  // sending, when a proof or crypto is asked for and the platform's crypto is not ready, or the
  // private-key source has no key for the chosen exchange.
  bool Connect(const NetworkAddress& remote, SessionBuilderInterface::ConnectParams params);

  // Answers a handshake |packet| from |remote| at |local|; false only for a reset, or when another
  // host than the one the attempt was started towards sent it (dropped).
  bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                            const InitialPacket& packet) override;
  // Takes a data |datagram| that arrived before the connection exists: cached when it may belong
  // to the coming connection. True when it was also taken as the peer's go-ahead (zero RTT, or the
  // acknowledgement that establishes the connection); false when it only asked for the client
  // response again, or was ignored (a datagram from another host among them) or answered with a reset.
  bool ProcessDataPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                         const memory::MemSlice& datagram) override;
  void RegisterDelegate(Delegate* delegate) override { delegate_ = delegate; }
  Optional<uint64_t> connection_id() const override { return connection_id_; }
  const NetworkAddress& remote() const override { return remote_; }
  uint64_t GetContext() const override { return context_; }

  ConnectionState state() const { return state_; }
  Perspective perspective() const { return perspective_; }
  const InitialPacket& client_hello() const { return client_hello_; }
  uint32_t copies() const { return copies_; }
  int64_t rtt_estimate_us() const { return rtt_estimate_us_; }

  // Returns "Unconnected", "Syn-sent" or "Syn-received".
  static const char* StateToString(ConnectionState state);

 private:
  // True (and logged) when |remote| is not the host this attempt was started towards.
  bool IsFromAnotherHost(const NetworkAddress& remote) const;
  void ResetState();
  bool SendClientHello(NetworkInterface* network, const NetworkAddress& remote, bool rebuild);
  void BuildClientHello();
  bool SendDatagram(NetworkInterface* network, const NetworkAddress& remote, const InitialPacket& packet,
                    uint32_t copies);
  void UpdateRetransmissionAlarm();
  void OnRetransmissionTimeout();
  void TimeToReconnect();
  void OnHandshakeTimeout();
  void OnZeroRttAlarm();
  void OnPeerReset(const InitialPacket& packet);
  void DoHandshakeWhenUnconnected(NetworkInterface* network, const NetworkAddress& local,
                                  const NetworkAddress& remote, const InitialPacket& packet);
  // False when the packet moved the attempt to Syn-received and is to be processed there.
  bool DoHandshakeWhenSynSent(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                              const InitialPacket& packet);
  void DoHandshakeWhenSynReceived(NetworkInterface* network, const NetworkAddress& local,
                                  const NetworkAddress& remote, const InitialPacket& packet);
  // Finishes the attempt on the peer's hello |hello| (and last packet |last|); the error event
  // when it cannot. After a success this object may be gone.
  Optional<ErrorEventType> MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& local,
                                                    const NetworkAddress& remote, const InitialPacket& hello,
                                                    const InitialPacket& last, bool send_response);
  Optional<ErrorEventType> VerifyServerProof(const InitialPacket& hello);
  void BuildClientResponse(const InitialPacket& answered);
  bool SendClientResponse(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote);
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                       const InitialPacket* answered, Optional<ErrorEventType> event);
  bool MaybeEstablishedConnectionInZeroRtt(const NetworkAddress& remote);
  bool IsValidPktToCache(const memory::MemSlice& datagram) const;
  void CacheDatagram(const memory::MemSlice& datagram);
  std::unique_ptr<PacketWriterInterface> MakeWriter() const;
  std::shared_ptr<CrypterPair> DerivePair(const KvtTagValueMap& peer_info);
  // True (and logged) when |packet| is a peer's own hello that this client, demanding a proof,
  // leaves unanswered.
  bool IgnoresPeerAttempt(const InitialPacket& packet) const;
  std::string NewNonce();

  std::shared_ptr<PlatformInterface> platform_;
  std::shared_ptr<NetworkInterface> network_;
  Delegate* delegate_;
  CertChainDelegate* cert_chain_delegate_;
  const Clock* clock_;
  Random* random_;
  KvtConfig config_;

  ConnectionState state_ = kUnconnected;
  std::unique_ptr<base::Alarm> retransmission_alarm_;
  std::unique_ptr<base::Alarm> reconnect_alarm_;
  std::unique_ptr<base::Alarm> handshake_timeout_alarm_;
  std::unique_ptr<base::Alarm> zero_rtt_alarm_;
  uint32_t retransmission_count_ = 0;
  uint32_t copies_ = 3;
  time::Time first_hello_time_;

  std::string hostname_;
  std::vector<std::string> verify_names_;
  std::unique_ptr<CryptoClientConfig> crypto_config_;
  std::unique_ptr<ProofVerifier> proof_verifier_;
  std::unique_ptr<CachedCertChainPieces> cert_pieces_;
  std::shared_ptr<CrypterPair> crypters_;

  Optional<uint64_t> connection_id_;
  InitialPacket client_hello_;
  InitialPacket peer_hello_;
  InitialPacket client_response_;
  // The early data of the client response as sealed once under |sealed_with_|: sealing the same
  // packet number again would reuse a nonce.
  std::vector<uint8_t> sealed_response_early_data_;
  std::weak_ptr<CrypterPair> sealed_with_;

  std::vector<memory::MemSlice> cached_datagrams_;
  size_t cached_bytes_ = 0;

  NetworkAddress remote_;
  Optional<NetworkAddress> local_;
  NetworkAddress local_public_address_;
  std::vector<uint8_t> option_block_;
  uint64_t context_ = 0;
  Perspective perspective_ = Perspective::kClient;
  bool perspective_fixed_ = false;
  bool request_multipath_ = false;
  bool enable_zero_rtt_ = false;
  uint8_t forged_protocol_type_ = 0;
  std::vector<uint8_t> early_data_;

  time::Time client_response_send_time_;
  time::Time::Delta client_response_timeout_ = time::Time::Delta::FromMicroseconds(-1);
  int64_t rtt_estimate_us_ = -1;

  ZeroRttHandshakeHelper* zero_rtt_helper_;
  KeyExchangePrivateKeySource* private_key_source_;
};

}  // namespace quaro::kvt
