#pragma once
// The user-info manager: the attributes of users (nickname, avatar URL, mail, phone, gender,
// signature, birth date and a free extension text) that the server keeps. The current user sets
// its own; anyone's can be fetched. Reached with QuaroChatClient::userInfoManager(); the client
// owns it. Every call runs in the background and calls its completion exactly once on the
// callback executor, with an error when the library shut down or the manager is gone; the login
// is the server's to check.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// The attribute types by which a host names attributes; other values are ignored.
enum class QuaroChatUserInfoType : int32_t {
  NickName = 0,
  AvatarURL = 1,
  Phone = 2,
  Mail = 3,
  Gender = 4,
  Sign = 5,
  Birth = 6,
  Ext = 100,
};

// The keys of the attributes as the server names them.
inline constexpr char kUserInfoTagNickName[] = "nickname";
inline constexpr char kUserInfoTagAvatarURL[] = "avatarurl";
inline constexpr char kUserInfoTagPhone[] = "phone";
inline constexpr char kUserInfoTagMail[] = "mail";
inline constexpr char kUserInfoTagGender[] = "gender";
inline constexpr char kUserInfoTagSign[] = "sign";
inline constexpr char kUserInfoTagBirth[] = "birth";
inline constexpr char kUserInfoTagExt[] = "ext";

// One user's attributes; an empty text is an attribute the user has not set (and is not sent).
struct QuaroChatUserInfo {
  std::string userId;
  std::string nickname;
  std::string avatarUrl;
  std::string mail;
  std::string phone;
  int64_t gender = 0;
  std::string sign;
  std::string birth;
  std::string ext;

  // A second spelling of the nickname's accessors.
  const std::string& nickName() const { return nickname; }
  void setNickName(const std::string& value) { nickname = value; }

  friend bool operator==(const QuaroChatUserInfo&, const QuaroChatUserInfo&) = default;
};

class IQuaroChatUserInfoManager {
 public:
  // The attributes the server holds after an update, with the current user's id; none when the
  // server's answer does not read as attributes (the update itself was taken).
  using UserInfoCompletion = std::function<void(QuaroChatResult<std::optional<QuaroChatUserInfo>>)>;
  // User id to attributes.
  using UserInfosCompletion = std::function<void(QuaroChatResult<std::map<std::string, QuaroChatUserInfo>>)>;

  virtual ~IQuaroChatUserInfoManager() = default;

  // Stores every non-empty attribute of |userInfo|, and always its gender, for the current user
  // (its userId is not sent).
  virtual void updateOwnUserInfo(const QuaroChatUserInfo& userInfo, UserInfoCompletion completion) = 0;
  // Stores the one attribute |type| with |value| (for Gender, the number |value| starts with).
  // UserIllegalArgument "param is empty" for a type outside the table.
  virtual void updateOwnUserInfo(const std::string& value, QuaroChatUserInfoType type,
                                 UserInfoCompletion completion) = 0;
  // Every attribute of the users |userIds|. No ids: an empty map, nothing asked; only empty ids:
  // UserIllegalArgument "param is empty".
  virtual void fetchUserInfoById(const std::vector<std::string>& userIds, UserInfosCompletion completion) = 0;
  // The attributes |types| of the users |userIds|; types outside the table are dropped.
  virtual void fetchUserInfoById(const std::vector<std::string>& userIds,
                                 const std::vector<QuaroChatUserInfoType>& types,
                                 UserInfosCompletion completion) = 0;
};

}  // namespace quarochat
