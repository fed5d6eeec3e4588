/*
 * Chooses the key exchange implementation for a tag or an existing private key, and gives
 * synchronous exchanges their asynchronous entry point.
 */
#include "kvt/crypto/synchronous_key_exchange.h"

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/micro_ecc_key_exchange.h"
#include "kvt/crypto/private_key.h"
#include "kvt/crypto/system_ecdh_key_exchange.h"
#include "kvt/crypto/tiny_ecdh_key_exchange.h"

namespace quaro::kvt {

std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(KvtTag type, Random* random) {
  switch (type) {
    case kP256:
      // Unlike the other two kinds, this one takes no random source from the caller; its key pair
      // comes from the transport library.
      return SystemEcdhKeyExchange::New();
    case kMECC:
      return MicroEccKeyExchange::New(random);
    case kTIDH:
      return TinyEcdhKeyExchange::New(random);
    default:
      KVT_LOG(4) << "Unknown key exchange method: " << KvtTagToString(type);
      return nullptr;
  }
}

std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(KvtTag /*type*/,
                                                                          const PrivateKey& private_key) {
  // The key object picks the implementation through its own virtual method, so the result may be
  // null, as for a P256 key held as raw bytes.
  return private_key.CreateLocalSynchronousKeyExchange();
}

void SynchronousKeyExchange::CalculateSharedKeyAsync(std::string_view peer_public_value,
                                                     std::unique_ptr<const SharedKeyInterface>* shared_key,
                                                     std::unique_ptr<Callback> callback) const {
  // The result is stored before the callback runs, so the callback can already read the shared
  // key. A null callback is allowed, but then the caller isn't told whether the computation
  // succeeded.
  const bool ok = CalculateSharedKeySync(peer_public_value, shared_key);
  if (callback) callback->Run(ok);
}

}  // namespace quaro::kvt
