// The handle the upper layer holds for one path: it forwards every PathInterface call to the
// path (or dangling path) it currently points at. A path owns its handler; the connection hands
// it out and takes it back when the path's closing has been reported.
#pragma once

#include <string>

#include "kvt/network/path_interface.h"

namespace quaro::kvt {

class PathHandler : public PathInterface {
 public:
  // Forwards to |target| (not owned; may be null until set).
  explicit PathHandler(PathInterface* target = nullptr) : target_(target) {}
  PathHandler(const PathHandler&) = delete;
  PathHandler& operator=(const PathHandler&) = delete;

  // Points the handle at |target| (not owned; null detaches it).
  void set_target(PathInterface* target) { target_ = target; }
  PathInterface* target() const { return target_; }

  // Each forwards to the target; without one they do nothing, or give empty addresses and
  // empty statistics.
  void ClosePath(ErrorCode code, const std::string& detail) override;
  void SetFromConfig(const KvtConfig& config) override;
  void SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) override;
  NetworkAddress remote() const override;
  NetworkAddress local() const override;
  NetworkAddress local_public_address() const override;
  const ConnectionStats& GetStats() const override;

 private:
  PathInterface* target_;
};

}  // namespace quaro::kvt
