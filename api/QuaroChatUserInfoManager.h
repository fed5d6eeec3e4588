#pragma once
// The public user-info manager: turns the host's user-info records and attribute types into the
// JSON texts of the core user-info manager and its replies back into records. It keeps no state;
// what it needs of the client (the core manager, the current user name, the background and main
// queues) comes through its Environment, which the client fills when it makes the manager.
#include <functional>
#include <memory>
#include <string>

#include "api/IQuaroChatUserInfoManager.h"
#include "src/user/XQUserInfoManagerInterface.h"

namespace quaro {

class QuaroChatUserInfoManager : public IQuaroChatUserInfoManager {
 public:
  using Task = std::function<void()>;

  // The client's services the manager uses.
  struct Environment {
    // The core user-info manager, asked on each call; null while there is no core client.
    std::function<std::shared_ptr<tenvik::XQUserInfoManagerInterface>()> coreManager;
    // The public client's current user name.
    std::function<std::string()> currentUsername;
    // Runs a task on the global queue; unset runs it on the caller's thread.
    std::function<void(Task)> globalQueue;
    // Runs a completion on the main queue; unset calls it on the thread that finished the work.
    std::function<void(Task)> mainQueue;
  };

  explicit QuaroChatUserInfoManager(Environment environment);
  QuaroChatUserInfoManager(const QuaroChatUserInfoManager&) = delete;
  QuaroChatUserInfoManager& operator=(const QuaroChatUserInfoManager&) = delete;

  void updateOwnUserInfo(std::shared_ptr<QuaroChatUserInfo> userInfo, UserInfoCompletion completion) override;
  void updateOwnUserInfo(const std::string& value, long type, UserInfoCompletion completion) override;
  void fetchUserInfoById(const std::vector<std::string>& userIds, UserInfoMapCompletion completion) override;
  void fetchUserInfoById(const std::vector<std::string>& userIds, const std::vector<long>& types,
                         UserInfoMapCompletion completion) override;

  // The record of the attribute object |json| (no user id); null for an empty text or one that
  // is not a JSON object.
  static std::shared_ptr<QuaroChatUserInfo> convertStringToUserInfo(const std::string& json);
  // The map of user id to record of a fetch reply |json|; empty when it is not a JSON object.
  static std::map<std::string, std::shared_ptr<QuaroChatUserInfo>> convertStringToUserInfos(const std::string& json);

 private:
  // Sends the attribute object |json| (empty: nothing to update) and completes.
  void updateWithJson(const std::string& json, const UserInfoCompletion& completion);
  void onGlobal(Task task);
  void onMain(Task task);

  Environment mEnvironment;
};

}  // namespace quaro
