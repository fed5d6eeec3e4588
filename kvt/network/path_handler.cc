/*
 * Each call reads the current target afresh and keeps nothing itself, so a setting or close made
 * while detached is dropped, not replayed to a later target.
 */
#include "kvt/network/path_handler.h"

namespace quaro::kvt {

void PathHandler::ClosePath(ErrorCode code, const std::string& detail) {
  if (target_ != nullptr) target_->ClosePath(code, detail);
}

void PathHandler::SetFromConfig(const KvtConfig& config) {
  if (target_ != nullptr) target_->SetFromConfig(config);
}

// The inherited SetPreferenceRatio(0.5) arrives here twice, first with kSelf, then with kPeer.
void PathHandler::SetPreferenceRatioWithSpecifiedEndPoint(double ratio, Source source) {
  if (target_ != nullptr) target_->SetPreferenceRatioWithSpecifiedEndPoint(ratio, source);
}

NetworkAddress PathHandler::remote() const { return target_ != nullptr ? target_->remote() : NetworkAddress(); }

NetworkAddress PathHandler::local() const { return target_ != nullptr ? target_->local() : NetworkAddress(); }

NetworkAddress PathHandler::local_public_address() const {
  return target_ != nullptr ? target_->local_public_address() : NetworkAddress();
}

const ConnectionStats& PathHandler::GetStats() const {
  // Static because a reference is returned: a local object would be gone by then.
  static const ConnectionStats kEmptyStats{};
  return target_ != nullptr ? target_->GetStats() : kEmptyStats;
}

}  // namespace quaro::kvt
