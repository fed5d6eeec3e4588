#pragma once
// A command body: an action name with key and value parameters, optionally delivered only to
// receivers that are online. Its content text is always empty.
#include <string>
#include <utility>

#include "foundation/XQVector.h"
#include "src/message/XQMessageBody.h"

namespace tenvik {

class XQCmdMessageBody : public XQMessageBody {
 public:
  using Params = XQVector<std::pair<std::string, std::string>>;

  // Makes a command body with the action |action| (empty by default) and no parameters.
  explicit XQCmdMessageBody(const std::string& action = std::string());

  // The command name.
  const std::string& action() const { return mAction; }
  // Replaces the command name with |action|.
  void setAction(const std::string& action) { mAction = action; }
  // The key and value parameters, in the order given; a key may repeat.
  const Params& params() const { return mParams; }
  // Replaces the parameters with a copy of |params|.
  void setParams(const Params& params) { mParams = params; }
  // Whether the command goes only to receivers that are online.
  bool isDeliverOnlineOnly() const { return mDeliverOnlineOnly; }
  // Replaces the online-only flag with |onlineOnly|.
  void setIsDeliverOnlineOnly(bool onlineOnly) { mDeliverOnlineOnly = onlineOnly; }

  void dummy() const override {}

 private:
  std::string mAction;
  Params mParams;
  bool mDeliverOnlineOnly = false;
};

}  // namespace tenvik
