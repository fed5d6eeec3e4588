/*
 * Keeps the configuration and crypto resources that handshakes draw on, and converts certificate
 * chains to and from their compressed form. Configuration is merged first, and certificates found
 * in it produce the proof source at once, while the key exchange manager and server config cache
 * wait for LazyInitKeyExchangeManager. For sending, a chain is compressed, cut into pieces and
 * cached under the chain and the peer's hash lists. For receiving, it is decompressed with the
 * help of the certificate holder, which learns a chain only through OnChainVerified.
 */
#include "kvt/handshake/handshake_helper.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/rs_fec.h"
#include "kvt/crypto/auto_updating_key_exchange_private_key_source.h"
#include "kvt/crypto/cert_compressor.h"
#include "transport/base/string_utils.h"

namespace quaro::kvt {

namespace {

constexpr time::Time::Delta kDefaultKeyRotationInterval = time::Time::Delta::FromSeconds(600);
constexpr time::Time::Delta kMinKeyRotationInterval = time::Time::Delta::FromSeconds(10);
constexpr time::Time::Delta kDefaultBacklogTimeout = time::Time::Delta::FromMilliseconds(100);
// The piece id describes at most 255 pieces of a chain of at most 65,535 bytes.
constexpr size_t kMaxPieces = 255;
constexpr size_t kMaxCompressedChainSize = 0xFFFF;

}  // namespace

// The raw pointers are kept without taking ownership, so their objects must outlive this helper. A
// null config leaves config_ at its defaults.
HandshakeHelper::HandshakeHelper(std::shared_ptr<PlatformInterface> platform, std::shared_ptr<NetworkInterface> network,
                                 const KvtConfig* config, Tracer* tracer, CertHolder* cert_holder,
                                 ZeroRttHandshakeHelper* zero_rtt_helper,
                                 KeyExchangePrivateKeySource* private_key_source)
    : platform_(std::move(platform)),
      network_(std::move(network)),
      private_key_source_(private_key_source),
      cert_holder_(cert_holder),
      zero_rtt_helper_(zero_rtt_helper),
      tracer_(tracer) {
  if (config != nullptr) config_ = *config;
  // This runs before the builder config is applied, so usable certificates in the builder config
  // replace the proof source made here.
  InitProofSourceIfConfigured(config_.proof_source_config);
  if (config_.builder_config.has_value()) {
    // SetFromConfig merges its argument into config_.builder_config, so passing that member itself
    // would make the merge read and write one object. The copy keeps them apart.
    const KvtConfig::BuilderConfig builder_config = *config_.builder_config;
    SetFromConfig(builder_config);
  }
}

HandshakeHelper::~HandshakeHelper() {
  // Users go before what they use: the cache holds a pointer to the manager, and the manager one
  // to the private key source.
  server_config_cache_.reset();
  key_exchange_manager_.reset();
  compressed_certs_cache_.reset();
  proof_source_.reset();
  owned_private_key_source_.reset();
}

// Merges the update into the stored config. The proof source is rebuilt only when the update
// itself carries a proof source config, but then from the merged values. The result holds the
// errors of that step and is empty when it is skipped.
ConfigErrorMap HandshakeHelper::SetFromConfig(const KvtConfig::BuilderConfig& builder_config) {
  if (config_.builder_config.has_value()) {
    config_.builder_config->Merge(builder_config);
  } else {
    config_.builder_config = builder_config;
  }
  if (!builder_config.proof_source_config.has_value()) return {};
  return InitProofSourceIfConfigured(config_.builder_config->proof_source_config);
}

ConfigErrorMap HandshakeHelper::InitProofSourceIfConfigured(const Optional<KvtConfig::ProofSourceConfig>& config) {
  if (!config.has_value()) return {};
  ConfigErrorMap result;
  if (!config->certificates.empty()) {
    const time::Time::Delta backlog = config->signing_backlog_timeout.value_or(kDefaultBacklogTimeout);
    auto proof_source = ProofSource::Create(platform_.get(), config->signing_thread_num.value_or(0), backlog,
                                            config->certificates, &result);
    // A failed creation leaves the previous proof source in use; the caller learns of it from the
    // returned errors.
    if (proof_source) proof_source_ = std::move(proof_source);
  }
  if (cert_holder_ != nullptr && !config->client_cached_ceritificates.empty()) {
    cert_holder_->UpdateCachedCerts(config->client_cached_ceritificates);
  }
  return result;
}

// A missing interval gives 600 seconds, and a shorter one than the minimum is raised: 3 seconds
// becomes 10.
time::Time::Delta HandshakeHelper::KeyRotationInterval() const {
  if (!config_.crypto_config.has_value() || !config_.crypto_config->key_updating_interval.has_value()) {
    return kDefaultKeyRotationInterval;
  }
  return std::max(*config_.crypto_config->key_updating_interval, kMinKeyRotationInterval);
}

void HandshakeHelper::LazyInitKeyExchangeManager() {
  // Without a crypto config nothing is created and a later call may try again. Once the manager
  // exists, later changes to the crypto config are not picked up here.
  if (key_exchange_manager_ || !config_.crypto_config.has_value()) return;
  const KvtConfig::CryptoConfig& crypto = *config_.crypto_config;
  if (crypto.enforce_crypto.has_value()) enforce_crypto_ = *crypto.enforce_crypto;
  const uint32_t workers = crypto.key_exchange_thread_num.value_or(0);
  // Division drops part milliseconds, so 1,500 microseconds become 1; the clamp below turns a
  // negative timeout into 0 before the unsigned cast.
  const int64_t backlog_ms = crypto.key_exchange_backlog_timeout.value_or(kDefaultBacklogTimeout).ToMicroseconds() / 1000;
  if (private_key_source_ == nullptr) {
    owned_private_key_source_ =
        std::make_unique<AutoUpdatingKeyExchangePrivateKeySource>(platform_.get(), KeyRotationInterval(), nullptr);
    private_key_source_ = owned_private_key_source_.get();
  }
  key_exchange_manager_ = std::make_unique<KeyExchangeManager>(
      platform_.get(), workers, static_cast<uint32_t>(std::clamp<int64_t>(backlog_ms, 0, UINT32_MAX)),
      private_key_source_);
  server_config_cache_ = std::make_unique<ServerConfigCache>(key_exchange_manager_.get());
}

// Returns the pieces to send, or nothing when the chain is null or cannot be cut within the
// limits. On success out_length is the size of the whole compressed chain, not the sum of the
// pieces.
std::vector<std::string> HandshakeHelper::GetCompressedChain(const std::shared_ptr<const CertChain>& chain,
                                                             std::string_view common_set_hashes,
                                                             std::string_view cached_cert_hashes, size_t* out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (!chain) return {};
  if (!compressed_certs_cache_) compressed_certs_cache_ = std::make_unique<CompressedCertsCache>(kCompressedCertsCacheSize);
  const CompressedCertsCache::CachedCerts* cached =
      compressed_certs_cache_->GetCompressedCert(chain, common_set_hashes, cached_cert_hashes);
  if (cached == nullptr) {
    std::string compressed = CertCompressor::CompressChain(*chain, common_set_hashes, cached_cert_hashes, nullptr);
    std::vector<std::string> check;
    if (!CertCompressor::DecompressChain(compressed, *chain, nullptr, &check)) {
      KVT_LOG(2) << "Fail to decompress cert chain for buffer: " << base::BinaryToHexString(compressed);
    }
    size_t total = 0;
    for (const std::string& cert : *chain) total += cert.size();
    KVT_LOG(0) << "size before compress: " << total << ", compress ratio: "
               << (total == 0 ? 0.0 : static_cast<double>(compressed.size()) / static_cast<double>(total));
    std::vector<std::string> pieces;
    if (!compressed.empty() && compressed.size() <= kMaxCompressedChainSize) {
      // A chain that fits one piece goes out as it is, without error correction.
      if (compressed.size() <= kMaxPieceSize) {
        pieces.push_back(compressed);
      } else {
        // Rounds up: exactly two full pieces give 2, one byte more gives 3.
        const size_t data_pieces = (compressed.size() - 1) / kMaxPieceSize + 1;
        // The count doubles with coding, so 127 data pieces (254 in all) pass, while 128 would
        // need 256 and leave the list empty.
        if (2 * data_pieces <= kMaxPieces) {
          pieces = RsFecEncode(compressed, static_cast<int>(data_pieces), static_cast<int>(data_pieces));
        }
      }
    }
    // Stored even when there are no pieces, so a later lookup that finds the entry returns empty
    // without compressing again. Both buffers are moved away here, which is why the result is read
    // back from the cache.
    compressed_certs_cache_->Insert(chain, std::move(compressed), std::move(pieces), common_set_hashes,
                                    cached_cert_hashes);
    cached = compressed_certs_cache_->GetCompressedCert(chain, common_set_hashes, cached_cert_hashes);
    if (cached == nullptr) return {};
  }
  if (cached->compressed_cert_pieces().empty()) return {};
  if (out_length != nullptr) *out_length = cached->compressed_cert().size();
  return cached->compressed_cert_pieces();
}

bool HandshakeHelper::GetDecompressedChain(std::string_view compressed, std::vector<std::string>* out_chain) {
  if (out_chain == nullptr) return false;
  // With no holder there are no cached certificates or common sets to resolve references against.
  if (cert_holder_ == nullptr) return CertCompressor::DecompressChain(compressed, {}, nullptr, out_chain);
  return CertCompressor::DecompressChain(compressed, cert_holder_->CachedCerts(), cert_holder_->CommonSets(),
                                        out_chain);
}

void HandshakeHelper::OnChainVerified(const std::vector<std::string>& chain) {
  // Only a proven chain enters the holder, which is persisted and advertised in every later
  // hello: an unproven peer must not be able to fill it or push the real certificates out.
  if (cert_holder_ != nullptr) cert_holder_->UpdateCachedCerts(chain);
}

std::string HandshakeHelper::GetCachedCertHashes() {
  return cert_holder_ == nullptr ? std::string() : cert_holder_->CachedCertHashes();
}

}  // namespace quaro::kvt
