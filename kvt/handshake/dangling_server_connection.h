// The server side of the kvt handshake: answers one client hello from one remote address. It
// checks the client's crypto offer, has the shared key computed, asks the proof source for a
// proof when the client demands one, sends (and retransmits) the server hello, cut into
// certificate-chain pieces when it carries a proof, and reports the connection once the client
// response (or a data packet standing in for it) arrives. Made by the connection builder for a
// client hello; released through Destroy (every report to the delegate may do so). Answers of
// the key exchange and the proof source hold only a weak reference to it. Event-loop thread only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvt/base/delayed_destructor.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/base/optional.h"
#include "kvt/crypto/key_exchange_manager.h"
#include "kvt/crypto/proof_source.h"
#include "kvt/crypto/server_config_cache.h"
#include "kvt/handshake/dangling_connection_interface.h"
#include "kvt/network/platform_interface.h"
#include "transport/base/alarm.h"

namespace quaro::kvt {

class DanglingServerConnection : public DanglingConnectionInterface, public DelayedDestructor {
 public:
  // The wait before the first retransmission of a server hello when no delay is measured.
  static constexpr time::Time::Delta kServerHelloTimeout = time::Time::Delta::FromMilliseconds(150);
  // The most bytes of data datagrams kept until the connection exists.
  static constexpr size_t kMaxCachedBytes = 0x3FFF;

  // Carries the shared key back to the connection, if it still exists.
  class SharedKeyCallback : public KeyExchangeManager::SharedKeyCallback {
   public:
    SharedKeyCallback(std::weak_ptr<DanglingServerConnection> connection, NetworkAddress local,
                      NetworkAddress remote, uint32_t client_hello_number);
    void OnSharedKeyCalculated(bool ok, std::unique_ptr<const SharedKeyInterface> shared_key) override;

   private:
    std::weak_ptr<DanglingServerConnection> connection_;
    NetworkAddress local_;
    NetworkAddress remote_;
    uint32_t client_hello_number_;
  };

  // Carries the proof back to the connection, if it still exists.
  class ProofCallback : public ProofSource::Callback {
   public:
    ProofCallback(std::weak_ptr<DanglingServerConnection> connection, NetworkAddress local, std::string hostname,
                  std::string server_config, std::string client_hello, NetworkAddress remote,
                  uint32_t client_hello_number);
    void OnProofGot(bool ok, std::shared_ptr<const CertChain> chain, const std::string& signature) override;

   private:
    std::weak_ptr<DanglingServerConnection> connection_;
    NetworkAddress local_;
    std::string hostname_;
    std::string server_config_;
    std::string client_hello_;
    NetworkAddress remote_;
    uint32_t client_hello_number_;
  };

  // A server attempt for the client at |remote|, seen at |local|, reporting to |delegate|; the
  // whole handshake must end |handshake_timeout| after |start| (|timeout_alarm| fires then). With
  // |enforce_crypto| a hello without crypto is refused; |key_exchange_manager|,
  // |server_config_cache| (not owned) and |proof_source| (may be null) serve the crypto and proof;
  // |enable_multipath| lets the server agree to multipath; |enable_active_rexfer| retransmits the
  // server hello on a timer.
  DanglingServerConnection(Delegate* delegate, CertChainDelegate* cert_chain_delegate,
                           std::unique_ptr<base::Alarm> timeout_alarm, time::Time start,
                           time::Time::Delta handshake_timeout, const NetworkAddress& remote,
                           std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                           bool enforce_crypto, KeyExchangeManager* key_exchange_manager,
                           std::shared_ptr<ProofSource> proof_source, ServerConfigCache* server_config_cache,
                           const NetworkAddress& local, bool enable_multipath, bool enable_active_rexfer);
  ~DanglingServerConnection() override;
  DanglingServerConnection(const DanglingServerConnection&) = delete;
  DanglingServerConnection& operator=(const DanglingServerConnection&) = delete;

  // Answers a handshake |packet|; true only when it was the first client hello and the attempt
  // goes on.
  bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                            const InitialPacket& packet) override;
  // Takes a data |datagram| that arrived before the connection exists: cached, and taken as the
  // client's acknowledgement when the client response may be lost. True when cached.
  bool ProcessDataPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                         const memory::MemSlice& datagram) override;
  void RegisterDelegate(Delegate* delegate) override { delegate_ = delegate; }
  Optional<uint64_t> connection_id() const override { return connection_id_; }
  const NetworkAddress& remote() const override { return remote_; }
  uint64_t GetContext() const override { return 0; }

  // Applies the client's options |config|: copies per datagram and the disabled option sets.
  void SetFromConfig(const KvtConfig& config);

  uint32_t copies() const { return copies_; }
  const std::list<InitialPacket>& cached_server_hellos() const { return cached_server_hellos_; }

 private:
  // True (and logged) when |remote| is not the host this attempt serves.
  bool IsFromAnotherHost(const NetworkAddress& remote) const;
  bool ProcessClientHello(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                          const InitialPacket& packet);
  bool MaybeRequestSharedKeyCalc(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote);
  bool MaybeRequestProofSource(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote);
  void OnSharedKeyCalculated(bool ok, std::unique_ptr<const SharedKeyInterface> shared_key,
                             const NetworkAddress& local, const NetworkAddress& remote, uint32_t number);
  void OnProofGot(bool ok, std::shared_ptr<const CertChain> chain, const std::string& signature,
                  const NetworkAddress& local, const NetworkAddress& remote, uint32_t number);
  void MaybePrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& local,
                                      const NetworkAddress& remote);
  void PrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& local,
                                 const NetworkAddress& remote);
  bool SendServerHello(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                       const InitialPacket& hello, uint32_t copies);
  void MaybeCacheServerHello(const InitialPacket& hello);
  void MaybeUpdateServerHelloAlarm();
  void OnServerHelloTimeout();
  void OnHandshakeTimeout();
  void OnClientResponse(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                        const InitialPacket& packet);
  bool IsValidAck(const InitialPacket& packet) const;
  bool MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& local,
                                const NetworkAddress& remote, HandshakeType type, const InitialPacket& packet);
  void OnPeerReset(const InitialPacket& packet);
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                       const InitialPacket* answered, ErrorEventType event);

  Delegate* delegate_;
  CertChainDelegate* cert_chain_delegate_;
  std::unique_ptr<base::Alarm> handshake_timeout_alarm_;
  std::unique_ptr<base::Alarm> server_hello_alarm_;
  // A reference that owns nothing: the answers of the key exchange and the proof source keep
  // weak references taken from it, which expire with this object.
  std::shared_ptr<DanglingServerConnection> self_;

  NetworkAddress remote_;
  NetworkAddress local_;
  std::shared_ptr<PlatformInterface> platform_;
  Random* random_;
  const Clock* clock_;
  std::shared_ptr<NetworkInterface> network_;
  KeyExchangeManager* key_exchange_manager_;
  std::shared_ptr<ProofSource> proof_source_;
  ServerConfigCache* server_config_cache_;

  uint32_t copies_ = 3;
  uint64_t disabled_config_sets_ = 0;

  InitialPacket client_hello_;
  std::vector<memory::MemSlice> cached_datagrams_;
  size_t cached_bytes_ = 0;
  KvtTagValueMap server_config_;
  // The client offer this attempt recorded against replays, until the attempt made a connection.
  struct RecordedOffer {
    KvtTag key_exchange = 0;
    KvtTag aead = 0;
    std::string public_value;
    std::string nonce;
  };
  std::optional<RecordedOffer> recorded_offer_;
  std::unique_ptr<const SharedKeyInterface> shared_key_;
  std::shared_ptr<const CertChain> cert_chain_;
  std::string proof_;
  std::string hostname_;
  KvtConfig config_;

  uint32_t server_hello_count_ = 0;
  bool enforce_crypto_;
  bool valid_ = true;
  bool waiting_for_shared_key_ = true;
  bool waiting_for_proof_ = true;
  bool enable_multipath_;

  std::list<InitialPacket> cached_server_hellos_;
  Optional<uint64_t> connection_id_;
  time::Time server_hello_send_time_;
  time::Time::Delta server_hello_timeout_ = time::Time::Delta::FromMicroseconds(-1);
};

}  // namespace quaro::kvt
