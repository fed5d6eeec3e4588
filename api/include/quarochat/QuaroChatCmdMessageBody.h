#pragma once
// The command body: an action name with optional string parameters, and the flag that sends the
// message only to receivers that are online.
#include <map>
#include <optional>
#include <vector>

#include "quarochat/QuaroChatMessageBody.h"

namespace quarochat {

class QuaroChatCmdMessageBody : public QuaroChatMessageBody {
 public:
  // The parameters: a list of one-pair dictionaries, in order.
  using Params = std::vector<std::map<std::string, std::string>>;

  QuaroChatCmdMessageBody() = default;

  // A new body with the action |action|, no parameters, the online-only flag off.
  static std::shared_ptr<QuaroChatCmdMessageBody> initWithAction(const std::string& action);

  QuaroChatMessageBodyType type() const override { return QuaroChatMessageBodyType::Cmd; }

  std::string action() const;
  void setAction(const std::string& action);
  // One one-pair dictionary per core parameter, in the core's order; nothing when there are none
  // (or without a core body).
  std::optional<Params> params() const;
  // Replaces the parameters with every (key, value) of every dictionary of |params|, in order;
  // an empty list clears them.
  void setParams(const Params& params);
  // Whether the message goes only to receivers that are online; false without a core body.
  bool isDeliverOnlineOnly() const;
  void setIsDeliverOnlineOnly(bool onlineOnly);

 private:
  friend class QuaroChatCoreAccess;
  std::shared_ptr<void> coreBodyHandle() const override;
  std::shared_ptr<void> mCoreBody;  // the core value, typed by the library
};

}  // namespace quarochat
