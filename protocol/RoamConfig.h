#pragma once
// The options of a roaming (history) pull, kept for the debug text of a SyncUL.
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"

namespace tenvik::protocol {

class RoamConfig : private BaseNode {
 public:
  // A copy of the schema message `pb`.
  explicit RoamConfig(const pb::RoamConfig& pb);
  RoamConfig(const RoamConfig&) = delete;
  RoamConfig& operator=(const RoamConfig&) = delete;
  ~RoamConfig() override;

  const pb::RoamConfig& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::RoamConfig> pb_;
};

}  // namespace tenvik::protocol
