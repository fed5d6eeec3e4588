// The JSON readings of chat-room join answers, mute and details events and attribute
// replies. Outside texts are parsed iteratively, so their nesting cannot exhaust the stack.
#include "src/chatroom/XQChatroomJsonReader.h"

#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"

namespace tenvik {
namespace {

// Parses |text| into |document|; false when it does not parse.
bool parse(const std::string& text, rapidjson::Document& document) { return XQJsonReader::parse(text, document); }

}  // namespace

// Members are applied one at a time, in text order, so a false return does not undo what came
// before it: with {"a":{"member_count":5},"b":1} the count becomes 5, then "b" ends the reading
// with false. When two members carry the same field, the later one wins. An empty object {}
// returns true and changes nothing.
bool XQChatroomJsonReader::applyJoinInfo(const std::string& info, XQMucPrivate& data) {
  rapidjson::Document document;
  if (!parse(info, document) || !document.IsObject()) {
    XQLog::error() << "updateChatroomWithInfoWhenJoin parse error: " << info;
    return false;
  }
  for (const auto& member : document.GetObject()) {
    if (!member.value.IsObject()) {
      XQLog::error() << "updateChatroomWithInfoWhenJoin: not an object: " << XQJsonReader::text(member.name);
      return false;
    }
    const rapidjson::Value& values = member.value;
    // Taken once per member, so whoever reads the room under the same mutex sees all the fields of
    // one member change together, but may get in between two members.
    std::lock_guard<std::recursive_mutex> lock(data.mMutex);
    auto created = values.FindMember("create_timestamp");
    // A missing field or one of another type leaves the room's old value alone. IsUint64 also
    // refuses negative numbers and fractions, so the cast below starts from a whole number of zero
    // or more.
    if (created != values.MemberEnd() && created->value.IsUint64()) {
      data.mCreateTime = static_cast<int64_t>(created->value.GetUint64());
    }
    auto allMuted = values.FindMember("is_all_mute");
    if (allMuted != values.MemberEnd() && allMuted->value.IsBool()) data.mAllMembersMuted = allMuted->value.GetBool();
    auto allowed = values.FindMember("is_in_white_list");
    if (allowed != values.MemberEnd() && allowed->value.IsBool()) data.mIsInWhiteList = allowed->value.GetBool();
    auto count = values.FindMember("member_count");
    if (count != values.MemberEnd() && count->value.IsInt()) data.mMembersCount = count->value.GetInt();
    auto mute = values.FindMember("mute_duration");
    if (mute != values.MemberEnd() && mute->value.IsUint64()) {
      data.mMuteUntilTimestamp = static_cast<int64_t>(mute->value.GetUint64());
    }
  }
  return true;
}

// The caller cannot tell a text that failed to parse from one without usable entries, since both
// give an empty map. {"user_mute_time":{"u1":1000,"u2":"x"}} yields only u1 with 1000.
std::map<std::string, long long> XQChatroomJsonReader::muteDetails(const std::string& ext) {
  std::map<std::string, long long> mutes;
  rapidjson::Document document;
  int parseError = 0;
  if (!XQJsonReader::parse(ext, document, parseError) || !document.IsObject()) {
    XQLog::error() << "chatroom muteMembers parse error: " << parseError;
  } else {
    auto times = document.FindMember("user_mute_time");
    if (times == document.MemberEnd() || !times->value.IsObject()) {
      XQLog::error() << "chatroom muteMembers find user_mute_time failed";
    } else {
      for (const auto& member : times->value.GetObject()) {
        // An expiry that is not an integer drops that user alone and the loop goes on. emplace
        // keeps the first value when a name is repeated.
        if (member.value.IsInt64()) mutes.emplace(XQJsonReader::text(member.name), member.value.GetInt64());
      }
    }
  }
  XQLog::info() << (mutes.empty() ? "chatroom muteMembers ext empty" : "chatroom muteMembers ext context exist");
  return mutes;
}

// Each field has three states for the caller: absent, present without a usable value, and present
// with one. {"name":5,"max_users":200} gives hasName with an empty name, hasMaxUsers with 200, and
// hasDescription false. When usable is false, the other fields hold their defaults.
XQChatroomJsonReader::SpecificationChange XQChatroomJsonReader::specificationChange(const std::string& text) {
  SpecificationChange change;
  rapidjson::Document document;
  int parseError = 0;
  if (!XQJsonReader::parse(text, document, parseError)) {
    XQLog::error() << "callbackChatroomSpecificationChanged error: " << parseError;
    return change;
  }
  if (!document.IsObject()) {
    XQLog::error() << "callbackChatroomSpecificationChanged error: data is not object";
    return change;
  }
  change.usable = true;
  auto modified = document.FindMember("last_modified");
  // The time is expected as a string of digits; a JSON number is passed over here and leaves the
  // timestamp at 0.
  if (modified != document.MemberEnd() && modified->value.IsString()) {
    change.timestamp = XQStringUtil::convertFromString<unsigned long long>(XQJsonReader::text(modified->value));
  }
  auto name = document.FindMember("name");
  if (name != document.MemberEnd()) {
    change.hasName = true;
    if (name->value.IsString()) change.name = XQJsonReader::text(name->value);
  }
  auto description = document.FindMember("description");
  if (description != document.MemberEnd()) {
    change.hasDescription = true;
    if (description->value.IsString()) change.description = XQJsonReader::text(description->value);
  }
  auto maxUsers = document.FindMember("max_users");
  if (maxUsers != document.MemberEnd()) {
    change.hasMaxUsers = true;
    if (maxUsers->value.IsInt()) change.maxUsers = maxUsers->value.GetInt();
  }
  return change;
}

// The description is searched for each table text as a substring, and the first hit in table order
// decides. "key k1 is not exist" gives INVALID_PARAM; an empty or unfamiliar description gives
// SERVER_UNKNOWN_ERROR.
int XQChatroomJsonReader::attributeFailureCode(const std::string& description) {
  // These texts have to match the service's wording exactly, case included: "is not legal" would
  // miss the entry "is not Legal".
  static constexpr std::pair<const char*, int> kTable[] = {
      {"is exceeding maximum limit ", XQError::INVALID_PARAM_EXCEEDS_MAXIMUM},
      {"size of metadata for this single chatroom exceeds the user defined limit", XQError::EXCEED_SERVICE_LIMIT},
      {"total size of chatroom metadata for this app exceeds the user defined limit", XQError::EXCEED_SERVICE_LIMIT},
      {"is not part of you", XQError::CHATROOM_PERMISSION_DENIED},
      {"is not Legal", XQError::INVALID_PARAM},
      {"is not exist", XQError::INVALID_PARAM},
  };
  for (const auto& [text, code] : kTable) {
    if (description.find(text) != std::string::npos) return code;
  }
  return XQError::SERVER_UNKNOWN_ERROR;
}

// The number of keys in the reply decides how a failure is reported. With one key, its own code
// goes into |error| and the text is "{}". With several, |error| gets a summary code and the text
// maps each failed key to its code: successKeys ["a"] and errorKeys {"b":"is not exist"} give
// REQUEST_PARTIAL_FAILURE and b with INVALID_PARAM. When nothing failed, the text is empty.
std::string XQChatroomJsonReader::attributeKeyValues(const std::string& reply, XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR);
  std::string result;
  rapidjson::Document document;
  const rapidjson::Value* data = nullptr;
  if (parse(reply, document) && document.IsObject()) {
    auto member = document.FindMember("data");
    if (member != document.MemberEnd()) data = &member->value;
  }
  if (!data) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    return result;
  }
  const rapidjson::Value* successKeys = data->IsObject() ? XQJsonReader::member(*data, "successKeys") : nullptr;
  const rapidjson::Value* errorKeys = data->IsObject() ? XQJsonReader::member(*data, "errorKeys") : nullptr;
  const unsigned successCount = successKeys && successKeys->IsArray() ? successKeys->Size() : 0;
  const unsigned errorCount = errorKeys && errorKeys->IsObject() ? errorKeys->MemberCount() : 0;
  if (!errorKeys) {
    XQLog::error() << "parserKeyValues failed: " << reply;
    return result;
  }
  const unsigned total = successCount + errorCount;
  if (total < 2) {
    if (errorCount > 0) result = attributeFailureCodes(*errorKeys, total, error);
  } else if (successCount > 0) {
    if (errorCount > 0) {
      error.setErrorCode(XQError::REQUEST_PARTIAL_FAILURE);
      result = attributeFailureCodes(*errorKeys, total, error);
    }
  } else {
    // The summary code is set before the call, because attributeFailureCodes may replace it with
    // SERVER_UNKNOWN_ERROR; the other order would lose that.
    error.setErrorCode(XQError::INVALID_PARAM);
    result = attributeFailureCodes(*errorKeys, total, error);
  }
  XQLog::info() << "parserKeyValues result: " << result;
  return result;
}

// |count| includes the keys that succeeded, so one failure among several keys is still written
// under its key. With a count of 0 or 1 nothing is written between the braces.
std::string XQChatroomJsonReader::attributeFailureCodes(const rapidjson::Value& errorKeys, unsigned int count,
                                                        XQError& error) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  if (errorKeys.IsObject()) {
    for (const auto& member : errorKeys.GetObject()) {
      // A failure without a text cannot be looked up: its key is left out of the result, and only
      // |error| tells of it.
      if (!member.value.IsString()) {
        error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
        continue;
      }
      const int code = attributeFailureCode(XQJsonReader::text(member.value));
      if (count <= 1) {
        error.setErrorCode(code);
      } else {
        writer.Key(member.name.GetString(), member.name.GetStringLength());
        writer.Int(code);
      }
    }
  }
  writer.EndObject();
  return buffer.GetString();
}

}  // namespace tenvik
