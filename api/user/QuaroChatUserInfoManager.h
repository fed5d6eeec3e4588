#pragma once
// The user-info manager behind IQuaroChatUserInfoManager: turns the host's attribute records and
// types into the JSON texts of the core user-info manager and its replies back into records. It
// keeps no state; each call reaches the core on the global queue.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "quarochat/IQuaroChatUserInfoManager.h"

namespace quaro {

class QuaroChatUserInfoManager final : public quarochat::IQuaroChatUserInfoManager,
                                       public QuaroChatBaseManager,
                                       public std::enable_shared_from_this<QuaroChatUserInfoManager> {
 public:
  QuaroChatUserInfoManager(WithCore withCore, std::function<std::string()> currentUsername);

  void updateOwnUserInfo(const quarochat::QuaroChatUserInfo& userInfo, UserInfoCompletion completion) override;
  void updateOwnUserInfo(const std::string& value, quarochat::QuaroChatUserInfoType type,
                         UserInfoCompletion completion) override;
  void fetchUserInfoById(const std::vector<std::string>& userIds, UserInfosCompletion completion) override;
  void fetchUserInfoById(const std::vector<std::string>& userIds,
                         const std::vector<quarochat::QuaroChatUserInfoType>& types,
                         UserInfosCompletion completion) override;

  // The key of attribute type |type|, or null for a type outside the table.
  static const char* keyOfType(quarochat::QuaroChatUserInfoType type);
  // The record of the attribute object |json| (no user id); none for an empty text or one that is
  // not a JSON object of UTF-8 text.
  static std::optional<quarochat::QuaroChatUserInfo> convertStringToUserInfo(const std::string& json);
  // The map of user id to record of a fetch reply |json|; empty when it is not a JSON object of
  // UTF-8 text.
  static std::map<std::string, quarochat::QuaroChatUserInfo> convertStringToUserInfos(const std::string& json);

 private:
  using Infos = std::map<std::string, quarochat::QuaroChatUserInfo>;

  // Sends the attribute object |json| (empty: nothing to update).
  quarochat::QuaroChatResult<std::optional<quarochat::QuaroChatUserInfo>> updateWithJson(const std::string& json);
  quarochat::QuaroChatResult<Infos> fetch(const std::vector<std::string>& userIds,
                                          const std::vector<quarochat::QuaroChatUserInfoType>& types);
};

}  // namespace quaro
