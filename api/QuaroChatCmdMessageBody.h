#pragma once
// The command body: an action name with optional string parameters, and the flag that sends the
// message only to receivers that are online.
#include <map>
#include <vector>

#include "api/QuaroChatMessageBody.h"

namespace tenvik {
class XQCmdMessageBody;
}

namespace quaro {

class QuaroChatCmdMessageBody : public QuaroChatMessageBody {
 public:
  // The parameters: a list of one-pair dictionaries, in order.
  using Params = std::vector<std::map<std::string, std::string>>;

  QuaroChatCmdMessageBody() = default;

  // A new body with the action |action|, no parameters, the online-only flag off.
  static std::shared_ptr<QuaroChatCmdMessageBody> initWithAction(const std::string& action);
  // A body over |coreBody| (shared); null leaves it without one.
  static std::shared_ptr<QuaroChatCmdMessageBody> initWithCoreBodyPtr(
      const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody);

  long type() const override { return QuaroChatMessageBodyTypeCmd; }
  std::shared_ptr<tenvik::XQMessageBody> getCoreBody() const override;
  const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody() const { return mCoreBody; }
  void setCoreBody(std::shared_ptr<tenvik::XQCmdMessageBody> coreBody) { mCoreBody = std::move(coreBody); }

  std::string action() const;
  void setAction(const std::string& action);
  // One one-pair dictionary per core parameter, in the core's order; empty when none.
  Params params() const;
  // Replaces the parameters with every (key, value) of every dictionary of |params|, in order;
  // an empty list clears them.
  void setParams(const Params& params);
  // Whether the message goes only to receivers that are online; false without a core body.
  bool isDeliverOnlineOnly() const;
  void setIsDeliverOnlineOnly(bool onlineOnly);

 private:
  std::shared_ptr<tenvik::XQCmdMessageBody> mCoreBody;
};

}  // namespace quaro
