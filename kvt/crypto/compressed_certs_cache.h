// The server's cache of compressed certificate chains, one entry per (chain, client common-set
// hashes, client cached-certificate hashes), least recently used dropped first, so that a chain
// is compressed and cut into pieces once per kind of client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/base/lru_cache.h"

namespace quaro::kvt {

// A certificate chain, leaf first; the server's proof source shares it, and its address is its
// identity in the cache.
using CertChain = std::vector<std::string>;

class CompressedCertsCache {
 public:
  // What an entry was made for.
  struct UncompressedCerts {
    const CertChain* chain = nullptr;
    std::string_view client_common_set_hashes;
    std::string_view client_cached_cert_hashes;
  };

  // One compressed chain with its pieces.
  class CachedCerts {
   public:
    CachedCerts(std::shared_ptr<const CertChain> chain, std::string client_common_set_hashes,
                std::string client_cached_cert_hashes, std::string compressed_cert,
                std::vector<std::string> compressed_cert_pieces);

    // True when |uncompressed| names this entry's chain object and both hash texts.
    bool MatchesUncompressedCerts(const UncompressedCerts& uncompressed) const;
    const std::string& compressed_cert() const { return compressed_cert_; }
    const std::vector<std::string>& compressed_cert_pieces() const { return compressed_cert_pieces_; }

   private:
    // Held so that the chain's address stays its own while the entry exists.
    std::shared_ptr<const CertChain> chain_;
    std::string client_common_set_hashes_;
    std::string client_cached_cert_hashes_;
    std::string compressed_cert_;
    std::vector<std::string> compressed_cert_pieces_;
  };

  // A cache of at most |max_size| entries.
  explicit CompressedCertsCache(size_t max_size) : cache_(max_size) {}
  CompressedCertsCache(const CompressedCertsCache&) = delete;
  CompressedCertsCache& operator=(const CompressedCertsCache&) = delete;

  // Returns the entry for |chain| and the two client hash texts (made the most recent), or null.
  const CachedCerts* GetCompressedCert(const std::shared_ptr<const CertChain>& chain,
                                       std::string_view client_common_set_hashes,
                                       std::string_view client_cached_cert_hashes);
  // Stores |compressed_cert| and its |pieces| for |chain| and the two client hash texts.
  void Insert(const std::shared_ptr<const CertChain>& chain, std::string compressed_cert,
              std::vector<std::string> pieces, std::string_view client_common_set_hashes,
              std::string_view client_cached_cert_hashes);

  size_t MaxSize() const { return cache_.MaxSize(); }
  size_t Size() const { return cache_.Size(); }

 private:
  static uint64_t ComputeKey(const UncompressedCerts& uncompressed);

  LRUCache<uint64_t, CachedCerts> cache_;
};

}  // namespace quaro::kvt
