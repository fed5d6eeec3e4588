// A private key held as its raw bytes (the TIDH and MECC kinds), wiped when it goes.
#pragma once

#include <memory>

#include "kvt/base/kvt_tag.h"
#include "kvt/crypto/private_key.h"
#include "kvt/crypto/sensitive_buffer.h"

namespace quaro::kvt {

class PureContentCryptoPrivateKey : public PrivateKeyImpl {
 public:
  // Holds the key |bytes| of kind |type|.
  PureContentCryptoPrivateKey(KvtTag type, SensitiveBuffer bytes) : type_(type), bytes_(std::move(bytes)) {}

  bool empty() const override { return bytes_.empty(); }
  // Returns a TIDH or MECC exchange over the bytes; null, with a fatal-level log line, for P256
  // (held by key pairs, not bytes) or an unknown kind.
  std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const override;

 private:
  KvtTag type_;
  SensitiveBuffer bytes_;
};

}  // namespace quaro::kvt
