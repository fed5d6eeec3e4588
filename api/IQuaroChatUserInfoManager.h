#pragma once
// What the host can do with user attributes: update the current user's and fetch any users'.
// Every operation runs in the background and calls its completion, when given, on the main queue.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/QuaroChatError.h"
#include "api/QuaroChatUserInfo.h"

namespace quaro {

class IQuaroChatUserInfoManager {
 public:
  using UserInfoCompletion =
      std::function<void(std::shared_ptr<QuaroChatUserInfo> userInfo, std::shared_ptr<QuaroChatError> error)>;
  using UserInfoMapCompletion = std::function<void(std::map<std::string, std::shared_ptr<QuaroChatUserInfo>> infos,
                                                   std::shared_ptr<QuaroChatError> error)>;

  virtual ~IQuaroChatUserInfoManager() = default;

  // Stores the attributes of |userInfo| for the current user; completes with the attributes the
  // server holds afterwards.
  virtual void updateOwnUserInfo(std::shared_ptr<QuaroChatUserInfo> userInfo, UserInfoCompletion completion) = 0;
  // Stores the one attribute of type |type| with |value| for the current user.
  virtual void updateOwnUserInfo(const std::string& value, long type, UserInfoCompletion completion) = 0;
  // Fetches every attribute of the users |userIds|; completes with user id to attributes.
  virtual void fetchUserInfoById(const std::vector<std::string>& userIds, UserInfoMapCompletion completion) = 0;
  // Fetches the attributes of types |types| of the users |userIds|.
  virtual void fetchUserInfoById(const std::vector<std::string>& userIds, const std::vector<long>& types,
                                 UserInfoMapCompletion completion) = 0;
};

}  // namespace quaro
