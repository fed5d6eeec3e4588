// The user-info manager: attribute JSON in both directions and the calls of the core.
#include "api/user/QuaroChatUserInfoManager.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatNumberUtil.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQError.h"
#include "foundation/XQJsonReader.h"
#include "src/client/XQChatClient.h"
#include "src/user/XQUserInfoManager.h"

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatUserInfo;
using qc::QuaroChatUserInfoType;

namespace {

// Shared by fetch, when no usable id is left, and by updateWithJson, when there is no JSON to
// send.
qc::QuaroChatError userInfoParamIsEmpty() {
  return qc::QuaroChatError(qc::QuaroChatErrorCode::UserIllegalArgument, "param is empty");
}

// Every attribute, in the order a full fetch asks for them; never destroyed (a host's at-exit
// function may still fetch).
const std::vector<QuaroChatUserInfoType>& kUserInfoAllTypes = *new const std::vector<QuaroChatUserInfoType>{
    QuaroChatUserInfoType::Ext,       QuaroChatUserInfoType::Mail,  QuaroChatUserInfoType::NickName,
    QuaroChatUserInfoType::AvatarURL, QuaroChatUserInfoType::Phone, QuaroChatUserInfoType::Gender,
    QuaroChatUserInfoType::Sign,      QuaroChatUserInfoType::Birth};

// The leading integer of |text| (blanks before it skipped, a sign allowed), saturated; 0 when
// there is none.
int64_t userInfoIntegerOfText(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The integer value of a JSON value: a number truncated (saturated), a text's leading integer,
// 1 or 0 for a boolean, 0 for anything else.
int64_t userInfoIntegerValue(const rapidjson::Value& value) {
  // The order matters: IsNumber also holds for integers, and going through double would round
  // those beyond 2^53. Whole numbers that fit are therefore returned exactly first.
  if (value.IsInt64()) return value.GetInt64();
  // Reached only for integers above the int64_t maximum, so the maximum is the closest value that
  // can be returned.
  if (value.IsUint64()) return std::numeric_limits<int64_t>::max();
  // Only fractional or very large numbers get here; 2.9 gives 2.
  if (value.IsNumber()) return quaro::saturatedInt64(value.GetDouble()).value_or(0);
  if (value.IsString()) return userInfoIntegerOfText(tenvik::XQJsonReader::text(value));
  if (value.IsBool()) return value.GetBool() ? 1 : 0;
  return 0;
}

// Fills |info| from the attribute object |object|: each non-empty text attribute, and the gender
// when present. Values of another kind are skipped.
void userInfoFillFromObject(const rapidjson::Value& object, QuaroChatUserInfo& info) {
  // A missing, empty or non-string value leaves the field as it was, so a fresh record keeps its
  // default there.
  const auto text = [&](const char* key, std::string& field) {
    const rapidjson::Value* value = tenvik::XQJsonReader::member(object, key);
    if (value && value->IsString() && value->GetStringLength() > 0) field = tenvik::XQJsonReader::text(*value);
  };
  text(qc::kUserInfoTagNickName, info.nickname);
  text(qc::kUserInfoTagAvatarURL, info.avatarUrl);
  text(qc::kUserInfoTagPhone, info.phone);
  text(qc::kUserInfoTagMail, info.mail);
  text(qc::kUserInfoTagSign, info.sign);
  text(qc::kUserInfoTagBirth, info.birth);
  text(qc::kUserInfoTagExt, info.ext);
  // Unlike the texts, a gender that is found is assigned whatever its kind: "1" and 1 both give 1,
  // and a list or an object gives 0.
  if (const rapidjson::Value* gender = tenvik::XQJsonReader::member(object, qc::kUserInfoTagGender)) {
    info.gender = userInfoIntegerValue(*gender);
  }
}

using UserInfoWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// The pretty-printed JSON object of an update; |write| adds the members and answers whether it
// added any. Empty when it added none.
std::string userInfoUpdateJson(const std::function<bool(UserInfoWriter&)>& write) {
  rapidjson::StringBuffer buffer;
  UserInfoWriter writer(buffer);
  writer.StartObject();
  const bool hasMembers = write(writer);
  writer.EndObject();
  // Returning an empty text instead of "{}" lets updateWithJson recognise an update without
  // members and refuse it before reaching the core.
  return hasMembers ? std::string(buffer.GetString(), buffer.GetSize()) : std::string();
}

void userInfoWriteText(UserInfoWriter& writer, const char* key, const std::string& text) {
  writer.Key(key);
  // The length is passed explicitly, so a zero byte inside |text| does not cut the value short.
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

QuaroChatUserInfoManager::QuaroChatUserInfoManager(WithCore withCore, std::function<std::string()> currentUsername)
    : QuaroChatBaseManager("user info manager", std::move(withCore), std::move(currentUsername)) {}

const char* QuaroChatUserInfoManager::keyOfType(QuaroChatUserInfoType type) {
  // There is no default case, so a number cast to the enum from outside the table falls through to
  // the null below. A new attribute needs a case here and an entry in kUserInfoAllTypes, or full
  // fetches will not ask for it.
  switch (type) {
    case QuaroChatUserInfoType::NickName:
      return qc::kUserInfoTagNickName;
    case QuaroChatUserInfoType::AvatarURL:
      return qc::kUserInfoTagAvatarURL;
    case QuaroChatUserInfoType::Phone:
      return qc::kUserInfoTagPhone;
    case QuaroChatUserInfoType::Mail:
      return qc::kUserInfoTagMail;
    case QuaroChatUserInfoType::Gender:
      return qc::kUserInfoTagGender;
    case QuaroChatUserInfoType::Sign:
      return qc::kUserInfoTagSign;
    case QuaroChatUserInfoType::Birth:
      return qc::kUserInfoTagBirth;
    case QuaroChatUserInfoType::Ext:
      return qc::kUserInfoTagExt;
  }
  return nullptr;
}

std::optional<QuaroChatUserInfo> QuaroChatUserInfoManager::convertStringToUserInfo(const std::string& json) {
  if (json.empty()) return std::nullopt;
  tenvik::XQJsonReader::Document document;
  // The root is looked at only after the parse succeeded. Valid JSON of another shape, such as a
  // list, is refused as well, because the filling step needs an object.
  if (!QuaroChatStringUtil::parseUtf8Json(json, document) || !document.root().IsObject()) return std::nullopt;
  QuaroChatUserInfo info;
  userInfoFillFromObject(document.root(), info);
  return info;
}

std::map<std::string, QuaroChatUserInfo> QuaroChatUserInfoManager::convertStringToUserInfos(const std::string& json) {
  Infos infos;
  tenvik::XQJsonReader::Document document;
  if (json.empty() || !QuaroChatStringUtil::parseUtf8Json(json, document) || !document.root().IsObject()) {
    return infos;
  }
  for (const auto& member : document.root().GetObject()) {
    // One malformed entry does not cost the others: {"a": {...}, "b": 3} gives a record for "a"
    // and none for "b".
    if (!member.value.IsObject()) continue;
    QuaroChatUserInfo info;
    // The user id comes from the member name, as userInfoFillFromObject sets attributes only.
    info.userId = tenvik::XQJsonReader::text(member.name);
    userInfoFillFromObject(member.value, info);
    const std::string id = info.userId;
    // Assignment replaces an earlier record, so the last of two entries with the same id wins.
    infos[id] = std::move(info);
  }
  return infos;
}

// Runs inside the background work queued by fetchUserInfoById. It filters the input, asks the core
// for the JSON reply and turns that into the map.
qc::QuaroChatResult<QuaroChatUserInfoManager::Infos> QuaroChatUserInfoManager::fetch(
    const std::vector<std::string>& userIds, const std::vector<QuaroChatUserInfoType>& types) {
  using R = qc::QuaroChatResult<Infos>;
  // Asking for nobody succeeds with an empty map, while a list holding only empty ids is an error
  // below. {} gives no records, {""} gives "param is empty", and {"", "a"} asks for "a" alone.
  if (userIds.empty()) return Infos();
  std::vector<std::string> ids;
  for (const std::string& id : userIds) {
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return userInfoParamIsEmpty();
  std::vector<std::string> keys;
  for (const QuaroChatUserInfoType type : types) {
    // Types without a key are dropped silently; the remaining ones keep the caller's order.
    if (const char* key = keyOfType(type)) keys.emplace_back(key);
  }
  // The lambda captures |ids| and |keys| by reference, so it has to finish before this method
  // returns.
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        const auto manager = core.getUserInfoManager();
        if (!manager) return shutDownError();
        std::string reply;
        tenvik::XQError error;
        manager->fetchUsersPropertyByType(ids, keys, reply, error);
        // The error decides the outcome before the reply is looked at, so text left in |reply| by
        // a failed call is not used.
        if (auto failure = errorFromCore(error)) return *failure;
        // No error with an empty or unreadable reply counts as success without records.
        return reply.empty() ? Infos() : convertStringToUserInfos(reply);
      },
      shutDownError());
}

void QuaroChatUserInfoManager::fetchUserInfoById(const std::vector<std::string>& userIds,
                                                 UserInfosCompletion completion) {
  fetchUserInfoById(userIds, kUserInfoAllTypes, std::move(completion));
}

void QuaroChatUserInfoManager::fetchUserInfoById(const std::vector<std::string>& userIds,
                                                 const std::vector<QuaroChatUserInfoType>& types,
                                                 UserInfosCompletion completion) {
  // The lists are copied into the task because the caller's references may be gone when it runs.
  // Closing is checked inside the task, not when it is queued, so a manager closed in between
  // reports the shutdown error and does not call fetch.
  runInBackground<qc::QuaroChatResult<Infos>>(
      weak_from_this(), [this, userIds, types] { return isClosed() ? shutDownError() : fetch(userIds, types); },
      std::move(completion), goneError());
}

// The common end of both updateOwnUserInfo overloads: sends the JSON to the core and reads the
// attributes it answers with.
qc::QuaroChatResult<std::optional<QuaroChatUserInfo>> QuaroChatUserInfoManager::updateWithJson(const std::string& json) {
  using R = qc::QuaroChatResult<std::optional<QuaroChatUserInfo>>;
  // Reached when the single-attribute overload was given a type without a key.
  if (json.empty()) return userInfoParamIsEmpty();
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        const auto manager = core.getUserInfoManager();
        if (!manager) return shutDownError();
        std::string reply;
        tenvik::XQError error;
        manager->updateOwnUserInfo(json, reply, error);
        if (auto failure = errorFromCore(error)) return *failure;
        // A reply that does not read still means the update was taken: no attributes, no error.
        std::optional<QuaroChatUserInfo> info = convertStringToUserInfo(reply);
        // The reply's attributes carry no user id, so the current user's name is filled in;
        // without it the host would get a record that names nobody.
        if (info) info->userId = currentUsername();
        return info;
      },
      shutDownError());
}

// Builds the JSON before queuing, so later changes to |userInfo| do not affect the update.
void QuaroChatUserInfoManager::updateOwnUserInfo(const QuaroChatUserInfo& userInfo, UserInfoCompletion completion) {
  const std::string json = userInfoUpdateJson([&](UserInfoWriter& writer) {
    const auto text = [&](const char* key, const std::string& value) {
      // Empty texts are left out, so this overload cannot send a blank attribute; the
      // single-attribute overload can.
      if (!value.empty()) userInfoWriteText(writer, key, value);
    };
    text(qc::kUserInfoTagAvatarURL, userInfo.avatarUrl);
    text(qc::kUserInfoTagNickName, userInfo.nickname);
    text(qc::kUserInfoTagSign, userInfo.sign);
    text(qc::kUserInfoTagMail, userInfo.mail);
    text(qc::kUserInfoTagPhone, userInfo.phone);
    text(qc::kUserInfoTagBirth, userInfo.birth);
    text(qc::kUserInfoTagExt, userInfo.ext);
    // Gender is written even when it is 0. A record without any text therefore still yields a JSON
    // object, and this overload does not run into the "param is empty" error.
    writer.Key(qc::kUserInfoTagGender);
    writer.Int64(userInfo.gender);
    return true;
  });
  runInBackground<qc::QuaroChatResult<std::optional<QuaroChatUserInfo>>>(
      weak_from_this(), [this, json] { return isClosed() ? shutDownError() : updateWithJson(json); },
      std::move(completion), goneError());
}

void QuaroChatUserInfoManager::updateOwnUserInfo(const std::string& value, QuaroChatUserInfoType type,
                                                 UserInfoCompletion completion) {
  const std::string json = userInfoUpdateJson([&](UserInfoWriter& writer) {
    const char* key = keyOfType(type);
    // Adding no member makes the JSON empty, so the failure reaches the host through the
    // completion like other errors, not as a separate path here.
    if (key == nullptr) return false;
    if (type == QuaroChatUserInfoType::Gender) {
      writer.Key(key);
      // The text is sent as a JSON number from its leading integer: "2" and "2x" give 2, and a
      // text without digits gives 0.
      writer.Int64(userInfoIntegerOfText(value));
    } else {
      // An empty |value| is written as "", unlike in the whole-record overload.
      userInfoWriteText(writer, key, value);
    }
    return true;
  });
  runInBackground<qc::QuaroChatResult<std::optional<QuaroChatUserInfo>>>(
      weak_from_this(), [this, json] { return isClosed() ? shutDownError() : updateWithJson(json); },
      std::move(completion), goneError());
}

}  // namespace quaro
