#pragma once
// The public record of one user's attributes (nickname, avatar URL, mail, phone, gender,
// signature, birth date, extension text), and the attribute types and keys by which the host
// names them. The keys are also the JSON keys of every exchange with the core.
#include <memory>
#include <optional>
#include <string>

namespace quaro {

// The attribute types the host passes to the user-info manager; any other value is ignored.
enum QuaroChatUserInfoType : long {
  QuaroChatUserInfoTypeNickName = 0,
  QuaroChatUserInfoTypeAvatarURL = 1,
  QuaroChatUserInfoTypePhone = 2,
  QuaroChatUserInfoTypeMail = 3,
  QuaroChatUserInfoTypeGender = 4,
  QuaroChatUserInfoTypeSign = 5,
  QuaroChatUserInfoTypeBirth = 6,
  QuaroChatUserInfoTypeExt = 100,
};

extern const char* const kUserInfoTagNickName;   // "nickname"
extern const char* const kUserInfoTagAvatarURL;  // "avatarurl"
extern const char* const kUserInfoTagPhone;      // "phone"
extern const char* const kUserInfoTagMail;       // "mail"
extern const char* const kUserInfoTagGender;     // "gender"
extern const char* const kUserInfoTagSign;       // "sign"
extern const char* const kUserInfoTagBirth;      // "birth"
extern const char* const kUserInfoTagExt;        // "ext"

// The key of attribute type |type|, or null for a type outside the table.
const char* userInfoKeyOfType(long type);

class QuaroChatUserInfo {
 public:
  QuaroChatUserInfo() = default;

  // A new record with every value of this one.
  std::shared_ptr<QuaroChatUserInfo> copy() const;

  // A second pair of accessors of the nickname.
  const std::optional<std::string>& nickName() const { return nickname; }
  void setNickName(const std::optional<std::string>& value) { nickname = value; }

  std::optional<std::string> userId;
  std::optional<std::string> nickname;
  std::optional<std::string> avatarUrl;
  std::optional<std::string> mail;
  std::optional<std::string> phone;
  long gender = 0;
  std::optional<std::string> sign;
  std::optional<std::string> birth;
  std::optional<std::string> ext;
};

}  // namespace quaro
