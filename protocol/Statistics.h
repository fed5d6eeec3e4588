#pragma once
// A meta of namespace STATISTIC holding one StatisticsBody: the session's presence report going
// out, the server's end-of-session notices coming in.
#include <memory>
#include <string>

#include "protocol/Meta.h"
#include "protocol/StatisticsBody.h"

namespace tenvik::protocol {

class Statistics : public Meta {
 public:
  // A STATISTIC meta holding `body`, serialised into the payload when not null.
  explicit Statistics(std::unique_ptr<StatisticsBody> body);
  // The meta `pb`; for namespace STATISTIC a body holding whatever of the payload parsed.
  explicit Statistics(const pb::Meta& pb);
  ~Statistics() override;

  // The body's operation, -1 without a body or operation.
  int operation() const { return body_ ? body_->operation() : -1; }
  std::string getLocation() const { return body_ ? body_->getLocation() : std::string(); }
  std::string getReplaceDeviceName() const {
    return body_ ? body_->getReplaceDeviceName() : std::string();
  }
  std::string sessionId() const { return body_ ? body_->sessionId() : std::string(); }
  std::string getDeviceReason() const { return body_ ? body_->getDeviceReason() : std::string(); }
  StatisticsBody* body() const { return body_.get(); }
  std::string payloadToString() override;

 private:
  std::unique_ptr<StatisticsBody> body_;
};

}  // namespace tenvik::protocol
