// A host's zero-RTT memory of one server configuration, for handshake and builder tests.
#pragma once

#include "kvt/handshake/zero_rtt_handshake_helper.h"

namespace quaro::kvt::test {

class FakeZeroRttHelper : public ZeroRttHandshakeHelper {
 public:
  // Address and tags are ignored, so every peer gets the same configuration. The pointer refers to
  // config_, whose contents the next store replaces.
  const KvtTagValueMap* GetCachedServerConfig(const NetworkAddress&, KvtTag, KvtTag) override {
    return has_config_ ? &config_ : nullptr;
  }
  // Counts here but not in set_config, so cached() tells what a handshake stored from what the
  // test planted.
  void CacheServerConfig(time::Time, const NetworkAddress&, const KvtTagValueMap& config) override {
    ++cached_;
    config_ = config;
    has_config_ = true;
  }
  Perspective GetPerspective(const NetworkAddress&) override { return Perspective::kClient; }

  void set_config(const KvtTagValueMap& config) {
    config_ = config;
    has_config_ = true;
  }
  int cached() const { return cached_; }

 private:
  KvtTagValueMap config_;
  bool has_config_ = false;
  int cached_ = 0;
};

}  // namespace quaro::kvt::test
