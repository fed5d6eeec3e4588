// The public user-info manager: attribute JSON in both directions and the calls of the core.
#include "api/QuaroChatUserInfoManager.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "src/utils/XQError.h"
#include "src/utils/XQJsonReader.h"

namespace quaro {
namespace {

// Texts and code of the errors raised here before the core is called.
constexpr char kParamIsEmpty[] = "param is empty";
constexpr char kNotInitialised[] = "SDK has not initialize.";
constexpr int64_t kInvalidParameter = 205;

// Every attribute, in the order a full fetch asks for them.
const std::vector<long> kAllTypes = {QuaroChatUserInfoTypeExt,      QuaroChatUserInfoTypeMail,
                                     QuaroChatUserInfoTypeNickName, QuaroChatUserInfoTypeAvatarURL,
                                     QuaroChatUserInfoTypePhone,    QuaroChatUserInfoTypeGender,
                                     QuaroChatUserInfoTypeSign,     QuaroChatUserInfoTypeBirth};

// The leading integer of |text| (blanks before it skipped, a sign allowed), saturated at the
// range of long; 0 when there is none.
long integerOfText(const std::string& text) {
  // strtol stops at the first character that does not fit: " -7x" gives -7 and "abc" gives 0.
  return std::strtol(text.c_str(), nullptr, 10);
}

// The integer value of a JSON value: a number truncated (saturated), a text's leading integer,
// 1 or 0 for a boolean, 0 for anything else.
long integerValue(const rapidjson::Value& value) {
  // The order of the tests matters: exact integers are taken first, so that they do not lose
  // digits by passing through a double.
  if (value.IsInt64()) return static_cast<long>(value.GetInt64());
  // Reached only by values above the int64 range, since smaller ones passed the test before.
  if (value.IsUint64()) return std::numeric_limits<long>::max();
  if (value.IsNumber()) {
    const double number = value.GetDouble();
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(number)) return 0;
    // Where long has 64 bits, its maximum rounds up to 2^63 as a double, so >= also stops 2^63
    // itself, which the cast could not hold. 1e30 gives the maximum, and -2.9 passes both limits
    // and becomes -2.
    if (number >= static_cast<double>(std::numeric_limits<long>::max())) return std::numeric_limits<long>::max();
    if (number <= static_cast<double>(std::numeric_limits<long>::min())) return std::numeric_limits<long>::min();
    return static_cast<long>(number);
  }
  if (value.IsString()) return integerOfText(tenvik::XQJsonReader::text(value));
  if (value.IsBool()) return value.GetBool() ? 1 : 0;
  return 0;
}

// Fills |info| from the attribute object |object|: each non-empty text attribute, and the
// gender when present. Values of another kind are skipped.
void fillFromObject(const rapidjson::Value& object, QuaroChatUserInfo& info) {
  const auto text = [&](const char* key, std::optional<std::string>& field) {
    const rapidjson::Value* value = tenvik::XQJsonReader::member(object, key);
    // A missing, empty or non-text value leaves the field as it was, which is unset for the new
    // records passed in here.
    if (value && value->IsString() && value->GetStringLength() > 0) field = tenvik::XQJsonReader::text(*value);
  };
  text(kUserInfoTagNickName, info.nickname);
  text(kUserInfoTagAvatarURL, info.avatarUrl);
  text(kUserInfoTagPhone, info.phone);
  text(kUserInfoTagMail, info.mail);
  text(kUserInfoTagSign, info.sign);
  text(kUserInfoTagBirth, info.birth);
  text(kUserInfoTagExt, info.ext);
  // Unlike the texts, gender goes through integerValue, so both 1 and "1" are read as 1.
  if (const rapidjson::Value* gender = tenvik::XQJsonReader::member(object, kUserInfoTagGender)) {
    info.gender = integerValue(*gender);
  }
}

// Builds the pretty-printed JSON object of an update; |write| adds the members. Empty when it
// adds none.
std::string updateJson(const std::function<void(rapidjson::PrettyWriter<rapidjson::StringBuffer>&)>& write,
                       bool& hasMembers) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  write(writer);
  writer.EndObject();
  // hasMembers is a reference to the caller's flag, which the write callback sets while it runs;
  // it must therefore be read only after write has returned. Without members the result is ""
  // rather than "{}", which updateWithJson takes as nothing to send.
  return hasMembers ? std::string(buffer.GetString(), buffer.GetSize()) : std::string();
}

void writeKey(rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer, const char* key) { writer.Key(key); }

void writeText(rapidjson::PrettyWriter<rapidjson::StringBuffer>& writer, const std::string& text) {
  // The length is passed explicitly, so a text containing a zero byte is written whole.
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

QuaroChatUserInfoManager::QuaroChatUserInfoManager(Environment environment) : mEnvironment(std::move(environment)) {}

void QuaroChatUserInfoManager::onGlobal(Task task) {
  if (mEnvironment.globalQueue) {
    mEnvironment.globalQueue(std::move(task));
  } else {
    task();
  }
}

void QuaroChatUserInfoManager::onMain(Task task) {
  if (mEnvironment.mainQueue) {
    mEnvironment.mainQueue(std::move(task));
  } else {
    task();
  }
}

// Leaves userId unset, because the attribute object is read without one; updateWithJson fills it
// in.
std::shared_ptr<QuaroChatUserInfo> QuaroChatUserInfoManager::convertStringToUserInfo(const std::string& json) {
  if (json.empty()) return nullptr;
  tenvik::XQJsonReader::Document document;
  if (!tenvik::XQJsonReader::parse(json, document) || !document.root().IsObject()) return nullptr;
  auto info = std::make_shared<QuaroChatUserInfo>();
  fillFromObject(document.root(), *info);
  return info;
}

std::map<std::string, std::shared_ptr<QuaroChatUserInfo>> QuaroChatUserInfoManager::convertStringToUserInfos(
    const std::string& json) {
  std::map<std::string, std::shared_ptr<QuaroChatUserInfo>> infos;
  tenvik::XQJsonReader::Document document;
  if (json.empty() || !tenvik::XQJsonReader::parse(json, document) || !document.root().IsObject()) return infos;
  // Expects one member per user, as in {"u1": {"nickname": "A"}}: the name becomes the user id and
  // the value its attributes. A member that is not an object is skipped without failing the rest,
  // and if an id occurs twice the later record wins.
  for (const auto& member : document.root().GetObject()) {
    if (!member.value.IsObject()) continue;
    auto info = std::make_shared<QuaroChatUserInfo>();
    info->userId = tenvik::XQJsonReader::text(member.name);
    fillFromObject(member.value, *info);
    infos[*info->userId] = std::move(info);
  }
  return infos;
}

void QuaroChatUserInfoManager::fetchUserInfoById(const std::vector<std::string>& userIds,
                                                 UserInfoMapCompletion completion) {
  fetchUserInfoById(userIds, kAllTypes, std::move(completion));
}

void QuaroChatUserInfoManager::fetchUserInfoById(const std::vector<std::string>& userIds,
                                                 const std::vector<long>& types, UserInfoMapCompletion completion) {
  // The arguments are copied into the task because it may run after the caller has returned. It
  // also holds a plain this pointer, so the manager must outlive its queued tasks.
  onGlobal([this, userIds, types, completion = std::move(completion)] {
    using Infos = std::map<std::string, std::shared_ptr<QuaroChatUserInfo>>;
    const auto complete = [&](Infos infos, std::shared_ptr<QuaroChatError> error) {
      if (!completion) return;
      // The main-queue task owns the completion and the results, and does not use the manager.
      onMain([completion, infos = std::move(infos), error = std::move(error)] { completion(infos, error); });
    };
    // An empty list is a valid request for nobody and completes with an empty map and no error. A
    // list holding only empty ids, such as {""}, fails below with kInvalidParameter instead.
    if (userIds.empty()) {
      complete({}, nullptr);
      return;
    }
    std::vector<std::string> ids;
    for (const std::string& id : userIds) {
      if (!id.empty()) ids.push_back(id);
    }
    if (ids.empty()) {
      complete({}, QuaroChatError::errorWithDescription(kParamIsEmpty, kInvalidParameter));
      return;
    }
    std::vector<std::string> keys;
    // Types without a key are dropped: {0, 42} asks for "nickname" only. If none is left, the core
    // is still called, with an empty key list.
    for (const long type : types) {
      if (const char* key = userInfoKeyOfType(type)) keys.emplace_back(key);
    }
    // Asked for when the task runs, not when it was queued, since the core client may have gone in
    // between. The local shared pointer keeps the core manager alive during the call.
    const auto core = mEnvironment.coreManager ? mEnvironment.coreManager() : nullptr;
    if (!core) {
      complete({}, QuaroChatError::errorWithDescription(kNotInitialised, tenvik::XQError::GENERAL_ERROR));
      return;
    }
    std::string reply;
    tenvik::XQError error;
    core->fetchUsersPropertyByType(ids, keys, reply, error);
    Infos infos;
    // The reply is parsed only on success; after a core error the map stays empty and the error is
    // passed on.
    if (error.mErrorCode == 0 && !reply.empty()) infos = convertStringToUserInfos(reply);
    complete(std::move(infos), QuaroChatError::errorWithCoreError(&error));
  });
}

void QuaroChatUserInfoManager::updateOwnUserInfo(std::shared_ptr<QuaroChatUserInfo> userInfo,
                                                 UserInfoCompletion completion) {
  onGlobal([this, userInfo, completion = std::move(completion)] {
    // A null record is not an error: nothing is sent, and the completion gets null for both
    // values.
    if (!userInfo) {
      if (completion) onMain([completion] { completion(nullptr, nullptr); });
      return;
    }
    bool hasMembers = false;
    const std::string json = updateJson(
        [&](auto& writer) {
          const auto text = [&](const char* key, const std::optional<std::string>& value) {
            // Unset and empty texts are left out, so this overload cannot send an empty attribute;
            // the overload taking a value and a type can.
            if (!value || value->empty()) return;
            writeKey(writer, key);
            writeText(writer, *value);
            hasMembers = true;
          };
          text(kUserInfoTagAvatarURL, userInfo->avatarUrl);
          text(kUserInfoTagNickName, userInfo->nickname);
          text(kUserInfoTagSign, userInfo->sign);
          text(kUserInfoTagMail, userInfo->mail);
          text(kUserInfoTagPhone, userInfo->phone);
          text(kUserInfoTagBirth, userInfo->birth);
          text(kUserInfoTagExt, userInfo->ext);
          // Gender has no unset state and is written even when it is 0, so the JSON built here
          // always has a member.
          writeKey(writer, kUserInfoTagGender);
          writer.Int64(userInfo->gender);
          hasMembers = true;
        },
        hasMembers);
    updateWithJson(json, completion);
  });
}

void QuaroChatUserInfoManager::updateOwnUserInfo(const std::string& value, long type, UserInfoCompletion completion) {
  onGlobal([this, value, type, completion = std::move(completion)] {
    bool hasMembers = false;
    const std::string json = updateJson(
        [&](auto& writer) {
          const char* key = userInfoKeyOfType(type);
          // Leaving hasMembers false makes updateJson return "", and an unknown type thus ends as
          // the kParamIsEmpty error.
          if (key == nullptr) return;
          writeKey(writer, key);
          if (type == QuaroChatUserInfoTypeGender) {
            // Sent as a number, not a text: "2" becomes 2, and a value without leading digits
            // becomes 0.
            writer.Int64(integerOfText(value));
          } else {
            writeText(writer, value);
          }
          hasMembers = true;
        },
        hasMembers);
    updateWithJson(json, completion);
  });
}

// Both update overloads end here, already inside their onGlobal task, so the core call runs on
// that thread and only the completion moves to the main queue. Each path completes once and
// returns.
void QuaroChatUserInfoManager::updateWithJson(const std::string& json, const UserInfoCompletion& completion) {
  const auto complete = [&](std::shared_ptr<QuaroChatUserInfo> info, std::shared_ptr<QuaroChatError> error) {
    if (!completion) return;
    onMain([completion, info = std::move(info), error = std::move(error)] { completion(info, error); });
  };
  if (json.empty()) {
    complete(nullptr, QuaroChatError::errorWithDescription(kParamIsEmpty, kInvalidParameter));
    return;
  }
  const auto core = mEnvironment.coreManager ? mEnvironment.coreManager() : nullptr;
  if (!core) {
    complete(nullptr, QuaroChatError::errorWithDescription(kNotInitialised, tenvik::XQError::GENERAL_ERROR));
    return;
  }
  std::string reply;
  tenvik::XQError error;
  core->updateOwnUserInfo(json, reply, error);
  if (error.mErrorCode != 0) {
    complete(nullptr, QuaroChatError::errorWithCoreError(&error));
    return;
  }
  // The record handed back is built from the core's reply, not from the values sent. It is null
  // when the reply is not a JSON object, and the user id is then not looked up.
  auto info = convertStringToUserInfo(reply);
  if (info && mEnvironment.currentUsername) info->userId = mEnvironment.currentUsername();
  complete(std::move(info), nullptr);
}

}  // namespace quaro
