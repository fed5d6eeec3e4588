// Attribute keys and the copy of a user-info record.
#include "api/QuaroChatUserInfo.h"

namespace quaro {

// These constants have external linkage only because the header declares them extern; a const at
// namespace scope is otherwise local to its file. The same keys are used to read replies, to write
// updates and to name the attributes of a fetch.
const char* const kUserInfoTagNickName = "nickname";
const char* const kUserInfoTagAvatarURL = "avatarurl";
const char* const kUserInfoTagPhone = "phone";
const char* const kUserInfoTagMail = "mail";
const char* const kUserInfoTagGender = "gender";
const char* const kUserInfoTagSign = "sign";
const char* const kUserInfoTagBirth = "birth";
const char* const kUserInfoTagExt = "ext";

// Takes a plain long so that a host value outside the enum, such as 7, can be passed and gives
// null.
const char* userInfoKeyOfType(long type) {
  switch (type) {
    case QuaroChatUserInfoTypeNickName:
      return kUserInfoTagNickName;
    case QuaroChatUserInfoTypeAvatarURL:
      return kUserInfoTagAvatarURL;
    case QuaroChatUserInfoTypePhone:
      return kUserInfoTagPhone;
    case QuaroChatUserInfoTypeMail:
      return kUserInfoTagMail;
    case QuaroChatUserInfoTypeGender:
      return kUserInfoTagGender;
    case QuaroChatUserInfoTypeSign:
      return kUserInfoTagSign;
    case QuaroChatUserInfoTypeBirth:
      return kUserInfoTagBirth;
    case QuaroChatUserInfoTypeExt:
      return kUserInfoTagExt;
    default:
      return nullptr;
  }
}

// Copies field by field, so a new field must be added here as well. Unset optionals stay unset,
// and the strings are independent of the source.
std::shared_ptr<QuaroChatUserInfo> QuaroChatUserInfo::copy() const {
  auto other = std::make_shared<QuaroChatUserInfo>();
  other->userId = userId;
  other->nickname = nickname;
  other->setNickName(nickName());
  other->avatarUrl = avatarUrl;
  other->mail = mail;
  other->phone = phone;
  other->gender = gender;
  other->sign = sign;
  other->birth = birth;
  other->ext = ext;
  return other;
}

}  // namespace quaro
