// The handshake resources of one connection acceptor: its configuration, platform and network,
// the server's key-exchange manager and server configurations (made on first need), the proof
// source, the compressed-chain cache and the certificate holder. It compresses and decompresses
// certificate chains for every connection under handshake. Event-loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/crypto/cert_holder.h"
#include "kvt/crypto/compressed_certs_cache.h"
#include "kvt/crypto/key_exchange_manager.h"
#include "kvt/crypto/key_exchange_private_key_source.h"
#include "kvt/crypto/proof_source.h"
#include "kvt/crypto/server_config_cache.h"
#include "kvt/handshake/dangling_connection_interface.h"
#include "kvt/handshake/zero_rtt_handshake_helper.h"
#include "kvt/network/network_interface.h"
#include "kvt/network/platform_interface.h"
#include "kvt/stream/tracer.h"

namespace quaro::kvt {

class HandshakeHelper : public DanglingConnectionInterface::CertChainDelegate {
 public:
  // The largest compressed chain that travels in one piece.
  static constexpr size_t kMaxPieceSize = 800;
  // The entries of the compressed-chain cache.
  static constexpr size_t kCompressedCertsCacheSize = 100;

  // Keeps |platform| and |network|, a copy of |config| (all unset when null) and the optional
  // |tracer|, |cert_holder|, |zero_rtt_helper| and |private_key_source| (none owned), and sets up
  // the proof source and builder options |config| carries.
  HandshakeHelper(std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                  const KvtConfig* config, Tracer* tracer, CertHolder* cert_holder,
                  ZeroRttHandshakeHelper* zero_rtt_helper, KeyExchangePrivateKeySource* private_key_source);
  ~HandshakeHelper() override;
  HandshakeHelper(const HandshakeHelper&) = delete;
  HandshakeHelper& operator=(const HandshakeHelper&) = delete;

  // CertChainDelegate: compresses |chain| for a client (once per kind of client), cut into
  // pieces; empty when the chain cannot be compressed or described in pieces.
  std::vector<std::string> GetCompressedChain(const std::shared_ptr<const CertChain>& chain,
                                              std::string_view common_set_hashes, std::string_view cached_cert_hashes,
                                              size_t* out_length) override;
  // CertChainDelegate: decompresses against the held certificates, storing nothing.
  bool GetDecompressedChain(std::string_view compressed, std::vector<std::string>* out_chain) override;
  // CertChainDelegate: stores a chain whose proof verified in the holder.
  void OnChainVerified(const std::vector<std::string>& chain) override;
  // CertChainDelegate: the holder's certificate hashes, or empty without a holder.
  std::string GetCachedCertHashes() override;

  // Merges |builder_config| into the own configuration's builder options and sets up the proof
  // source it names; returns what could not be set up (empty when all was).
  ConfigErrorMap SetFromConfig(const KvtConfig::BuilderConfig& builder_config);
  // Sets up the proof source of |config| (when it names certificates) and stores its client
  // certificates in the holder; returns what could not be set up (empty when all was).
  ConfigErrorMap InitProofSourceIfConfigured(const Optional<KvtConfig::ProofSourceConfig>& config);
  // Makes the key-exchange manager and server configurations, once, when the configuration has
  // crypto options.
  void LazyInitKeyExchangeManager();
  // Installs |proof_source| (a host's signer) for server handshakes that demand a proof.
  void SetProofSource(std::shared_ptr<ProofSource> proof_source) { proof_source_ = std::move(proof_source); }

  const KvtConfig& config() const { return config_; }
  const std::shared_ptr<PlatformInterface>& platform() const { return platform_; }
  const std::shared_ptr<NetworkInterface>& network() const { return network_; }
  KeyExchangeManager* key_exchange_manager() const { return key_exchange_manager_.get(); }
  ServerConfigCache* server_config_cache() const { return server_config_cache_.get(); }
  const std::shared_ptr<ProofSource>& proof_source() const { return proof_source_; }
  CertHolder* cert_holder() const { return cert_holder_; }
  ZeroRttHandshakeHelper* zero_rtt_helper() const { return zero_rtt_helper_; }
  KeyExchangePrivateKeySource* private_key_source() const { return private_key_source_; }
  Tracer* tracer() const { return tracer_; }
  bool enforce_crypto() const { return enforce_crypto_; }
  // The rotation interval the manager was (or would be) made with.
  time::Time::Delta KeyRotationInterval() const;

 private:
  KvtConfig config_;
  std::shared_ptr<PlatformInterface> platform_;
  std::shared_ptr<NetworkInterface> network_;
  bool enforce_crypto_ = false;
  std::unique_ptr<KeyExchangePrivateKeySource> owned_private_key_source_;
  KeyExchangePrivateKeySource* private_key_source_;
  std::unique_ptr<KeyExchangeManager> key_exchange_manager_;
  std::shared_ptr<ProofSource> proof_source_;
  std::unique_ptr<CompressedCertsCache> compressed_certs_cache_;
  std::unique_ptr<ServerConfigCache> server_config_cache_;
  CertHolder* cert_holder_;
  ZeroRttHandshakeHelper* zero_rtt_helper_;
  Tracer* tracer_;
};

}  // namespace quaro::kvt
