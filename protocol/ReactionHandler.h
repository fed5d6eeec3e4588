#pragma once
// The reaction manager's view of reaction notices. Does nothing by default.
#include <string>

namespace tenvik::protocol {

class ReactionHandler {
 public:
  virtual ~ReactionHandler() = default;
  // The whole reaction notice `payload`.
  virtual void handleReactionStr(const std::string& payload) { (void)payload; }
};

}  // namespace tenvik::protocol
