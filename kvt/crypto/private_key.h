// A long-lived private key of one key-exchange kind, from which exchanges are made: the raw
// bytes of a TIDH or MECC key, or a P-256 key pair of the transport library. The server's
// private-key stores hold these; a host may hand the client one.
#pragma once

#include <memory>

#include "kvt/base/kvt_tag.h"
#include "kvt/base/random.h"

namespace quaro::kvt {

class SynchronousKeyExchange;

// One private-key representation.
class PrivateKeyImpl {
 public:
  virtual ~PrivateKeyImpl() = default;
  // True when no key is held.
  virtual bool empty() const = 0;
  // Returns an exchange over the key; null when none can be made.
  virtual std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const = 0;
};

class PrivateKey {
 public:
  // An empty key.
  PrivateKey() = default;
  // Makes a new private key of kind |type|; empty, with a fatal-level log line, for an unknown
  // tag. TIDH and MECC keys come from the system's secure random generator, not from |random|.
  PrivateKey(KvtTag type, Random* random);
  // Wraps |impl|.
  explicit PrivateKey(std::unique_ptr<PrivateKeyImpl> impl) : impl_(std::move(impl)) {}
  PrivateKey(PrivateKey&&) = default;
  PrivateKey& operator=(PrivateKey&&) = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // True when no key is held.
  bool empty() const { return impl_ == nullptr || impl_->empty(); }
  // Returns an exchange over the key; null when empty.
  std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const;

 private:
  std::unique_ptr<PrivateKeyImpl> impl_;
};

// Returns a new private key of kind |type| (see PrivateKey).
PrivateKey CreatePrivatKeyForKeyExchange(KvtTag type, Random* random);

}  // namespace quaro::kvt
