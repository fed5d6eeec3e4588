/*
 * Verdicts sit in an LRU map keyed by a hash over the whole chain, and lookup and insertion both
 * lock, compute that key and then touch the map.
 */
#include "kvt/crypto/proof_verifier_certs_cache.h"

#include <functional>

#include "kvt/crypto/crypto_utils.h"

namespace quaro::kvt {

ProofVerifierCertsCache* ProofVerifierCertsCache::Instance() {
  // The object is never deleted, so the pointer stays valid for threads still running while the
  // process exits.
  static ProofVerifierCertsCache* cache = new ProofVerifierCertsCache();
  return cache;
}

uint64_t ProofVerifierCertsCache::ChainHash(const std::vector<std::string>& certs) {
  uint64_t hash = 0;
  for (const std::string& cert : certs) CryptoUtils::HashCombine(&hash, std::hash<std::string>()(cert));
  return hash;
}

int ProofVerifierCertsCache::GetProofVerifierCertsCacheRet(time::Time now, const std::vector<std::string>& certs) {
  // The lock is held until the verdict has been read, because the entry points into the cache and
  // a concurrent insertion could evict it.
  std::lock_guard<std::mutex> lock(mutex_);
  const CachedCertsVerifyRet* entry = cache_.Lookup(ChainHash(certs));
  // A verdict exactly 30 s old is still served; an older one counts as unknown.
  if (entry == nullptr || entry->IsExpired(now, kMaxAge)) return kUnknown;
  return entry->IsVerifiedSuccess() ? kVerifiedSuccess : kVerifiedFailure;
}

void ProofVerifierCertsCache::InsertProofVerifierCertsRet(time::Time now, const std::vector<std::string>& certs,
                                                          bool success) {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.Insert(ChainHash(certs), std::make_unique<CachedCertsVerifyRet>(now, success));
}

}  // namespace quaro::kvt
