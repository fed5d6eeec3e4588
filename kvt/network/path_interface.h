// The operations the upper layer may use on one path of a connection, whether it is a full path
// or a dangling path still being validated: close it, configure it, weigh it in scheduling, and
// read its addresses and statistics. The connection hands these out through path handlers.
#pragma once

#include <string>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"

namespace quaro::kvt {

class PathInterface {
 public:
  // Closes the path with |code| and |detail| as this side's decision.
  virtual void ClosePath(ErrorCode code, const std::string& detail) = 0;
  // Applies the options set in |config|.
  virtual void SetFromConfig(const KvtConfig& config) = 0;
  // Sets the path's share in scheduling to |ratio| (0.01 to 1) on both sides.
  virtual void SetPreferenceRatio(double ratio) {
    SetPreferenceRatioWithSpecifiedEndPoint(ratio, Source::kSelf);
    SetPreferenceRatioWithSpecifiedEndPoint(ratio, Source::kPeer);
  }
  // Sets the share |ratio| for this side (kSelf) or asks the peer to use it (kPeer).
  virtual void SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) = 0;
  // The peer's address.
  virtual NetworkAddress remote() const = 0;
  // This side's address (empty when not known).
  virtual NetworkAddress local() const = 0;
  // This side's address as the peer sees it.
  virtual NetworkAddress local_public_address() const = 0;
  // The path's statistics; never null, empty when the path keeps none.
  virtual const ConnectionStats& GetStats() const = 0;
  virtual ~PathInterface() = default;
};

}  // namespace quaro::kvt
