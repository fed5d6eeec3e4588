// The process-wide memory of recent certificate-chain verdicts (at most 3 chains, each answer
// good for 30 seconds), so that repeated handshakes with one server need not evaluate its chain
// again. It locks itself: every kvt transport of the process shares it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvt/base/lru_cache.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ProofVerifierCertsCache {
 public:
  static constexpr size_t kMaxEntries = 3;
  static constexpr time::Time::Delta kMaxAge = time::Time::Delta::FromSeconds(30);

  // A verdict and when it was reached.
  class CachedCertsVerifyRet {
   public:
    CachedCertsVerifyRet(time::Time verified_at, bool success) : verified_at_(verified_at), success_(success) {}
    // True when more than |age| has passed between the verdict and |now|.
    bool IsExpired(time::Time now, time::Time::Delta age) const { return now - verified_at_ > age; }
    bool IsVerifiedSuccess() const { return success_; }

   private:
    time::Time verified_at_;
    bool success_;
  };

  // The answers of GetProofVerifierCertsCacheRet.
  enum Result : int { kUnknown = 0, kVerifiedSuccess = 1, kVerifiedFailure = 2 };

  // Returns the process-wide cache (made on first use).
  static ProofVerifierCertsCache* Instance();

  ProofVerifierCertsCache() : cache_(kMaxEntries) {}
  ProofVerifierCertsCache(const ProofVerifierCertsCache&) = delete;
  ProofVerifierCertsCache& operator=(const ProofVerifierCertsCache&) = delete;

  // Returns the verdict on |certs| reached at most 30 s before |now|, or kUnknown.
  int GetProofVerifierCertsCacheRet(time::Time now, const std::vector<std::string>& certs);
  // Stores the verdict |success| on |certs| reached at |now|.
  void InsertProofVerifierCertsRet(time::Time now, const std::vector<std::string>& certs, bool success);

 private:
  static uint64_t ChainHash(const std::vector<std::string>& certs);

  std::mutex mutex_;
  LRUCache<uint64_t, CachedCertsVerifyRet> cache_;
};

}  // namespace quaro::kvt
