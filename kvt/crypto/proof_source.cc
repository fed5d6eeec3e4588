/*
 * Answers every request for a proof source with null, so callers must be able to go on without
 * one.
 */
#include "kvt/crypto/proof_source.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

std::shared_ptr<ProofSource> ProofSource::Create(PlatformInterface* /*platform*/, uint32_t /*signing_thread_num*/,
                                                 time::Time::Delta /*signing_backlog_timeout*/,
                                                 const std::vector<KvtConfig::ProofSourceConfig::Certificate>&
                                                     certificates,
                                                 ConfigErrorMap* result) {
  KVT_LOG(2) << "no available proof source can be used";
  if (result != nullptr) {
    // Errors are keyed by certificate path, so two certificates with the same path share one
    // entry. With no certificates the map is left unchanged.
    for (const auto& certificate : certificates) {
      (*result)[certificate.cert_file_path] = "no available proof source can be used";
    }
  }
  return nullptr;
}

}  // namespace quaro::kvt
