/*
 * Finds a compressed chain by a 64-bit key made from the chain's address and the client's two hash
 * texts. GetCompressedCert and Insert build the same UncompressedCerts and pass it through
 * ComputeKey, so an entry is looked up under the key it was stored with. As different inputs may
 * share a key, the lookup then compares the full values.
 */
#include "kvt/crypto/compressed_certs_cache.h"

#include <functional>

#include "kvt/crypto/crypto_utils.h"

namespace quaro::kvt {

CompressedCertsCache::CachedCerts::CachedCerts(std::shared_ptr<const CertChain> chain,
                                               std::string client_common_set_hashes,
                                               std::string client_cached_cert_hashes, std::string compressed_cert,
                                               std::vector<std::string> compressed_cert_pieces)
    : chain_(std::move(chain)),
      client_common_set_hashes_(std::move(client_common_set_hashes)),
      client_cached_cert_hashes_(std::move(client_cached_cert_hashes)),
      compressed_cert_(std::move(compressed_cert)),
      compressed_cert_pieces_(std::move(compressed_cert_pieces)) {}

bool CompressedCertsCache::CachedCerts::MatchesUncompressedCerts(const UncompressedCerts& uncompressed) const {
  // The chain is compared by address, so an equal chain in another object does not match.
  return uncompressed.chain == chain_.get() &&
         uncompressed.client_common_set_hashes == client_common_set_hashes_ &&
         uncompressed.client_cached_cert_hashes == client_cached_cert_hashes_;
}

// The key mixes an address with std::hash values, so it means something only inside this process.
uint64_t CompressedCertsCache::ComputeKey(const UncompressedCerts& uncompressed) {
  const std::hash<std::string_view> hash;
  uint64_t key = hash(uncompressed.client_common_set_hashes);
  CryptoUtils::HashCombine(&key, hash(uncompressed.client_cached_cert_hashes));
  CryptoUtils::HashCombine(&key, reinterpret_cast<uintptr_t>(uncompressed.chain));
  return key;
}

const CompressedCertsCache::CachedCerts* CompressedCertsCache::GetCompressedCert(
    const std::shared_ptr<const CertChain>& chain, std::string_view client_common_set_hashes,
    std::string_view client_cached_cert_hashes) {
  const UncompressedCerts uncompressed{chain.get(), client_common_set_hashes, client_cached_cert_hashes};
  const CachedCerts* entry = cache_.Lookup(ComputeKey(uncompressed));
  // A key collision counts as a miss, so a client does not get pieces made for other hashes.
  if (entry == nullptr || !entry->MatchesUncompressedCerts(uncompressed)) return nullptr;
  return entry;
}

void CompressedCertsCache::Insert(const std::shared_ptr<const CertChain>& chain, std::string compressed_cert,
                                  std::vector<std::string> pieces, std::string_view client_common_set_hashes,
                                  std::string_view client_cached_cert_hashes) {
  const UncompressedCerts uncompressed{chain.get(), client_common_set_hashes, client_cached_cert_hashes};
  // The entry outlives the caller's views, so both hash texts are copied; the chain is shared, not
  // copied.
  cache_.Insert(ComputeKey(uncompressed),
                std::make_unique<CachedCerts>(chain, std::string(client_common_set_hashes),
                                              std::string(client_cached_cert_hashes), std::move(compressed_cert),
                                              std::move(pieces)));
}

}  // namespace quaro::kvt
