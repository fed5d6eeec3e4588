// What a host supplies for zero-RTT client handshakes: servers' configurations remembered from
// earlier handshakes, and the perspective to take toward a remote. This system supplies none.
#pragma once

#include "kvt/base/kvt_tag.h"
#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ZeroRttHandshakeHelper {
 public:
  virtual ~ZeroRttHandshakeHelper() = default;
  // Returns the configuration |remote| offered for |key_exchange| and |aead|, or null.
  virtual const KvtTagValueMap* GetCachedServerConfig(const NetworkAddress& remote, KvtTag key_exchange,
                                                      KvtTag aead) = 0;
  // Remembers |server_config| of |remote|, whose proof (when one was demanded) verified at |now|.
  virtual void CacheServerConfig(time::Time now, const NetworkAddress& remote, const KvtTagValueMap& server_config) = 0;
  // Returns the perspective to take toward |remote|.
  virtual Perspective GetPerspective(const NetworkAddress& remote) = 0;
};

}  // namespace quaro::kvt
