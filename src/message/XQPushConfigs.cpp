// Reading the user's push configuration reply and writing the settings to send back.
#include "src/message/XQPushConfigs.h"

#include <cstring>

#include "foundation/XQJsonReader.h"

namespace tenvik {
namespace {

// The server's keys of the push settings.
constexpr char PushNickname[] = "nickname";
constexpr char PushEntity[] = "entities";
constexpr char PushDisplayStyle[] = "notification_display_style";
constexpr char PushNoDisturbing[] = "notification_no_disturbing";
constexpr char PushNoDisturbingStartH[] = "notification_no_disturbing_start";
constexpr char PushNoDisturbingEndH[] = "notification_no_disturbing_end";
// Every group the user ignores has a boolean member of this prefix followed by its id.
constexpr char PushIgnoreGroupPrefix[] = "notification_ignore_";
constexpr char PushIgnoredUsers[] = "notification_ignored_users";

// 24 counts as an hour so that a range can reach the end of the day, as in 0 to 24.
bool isHour(int hour) { return hour >= 0 && hour <= 24; }

}  // namespace

// Null means the text was empty or not a JSON object. An object without a usable first entity
// gives settings as constructed, so callers can tell an unreadable reply from one without
// settings.
std::shared_ptr<XQPushConfigs> XQPushConfigs::pushConfigsFromString(const std::string& text) {
  if (text.empty()) return nullptr;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(text, document) || !document.root().IsObject()) return nullptr;
  auto configs = std::make_shared<XQPushConfigs>();

  const rapidjson::Value* entities = XQJsonReader::member(document.root(), PushEntity);
  if (!entities || !entities->IsArray() || entities->Empty()) return configs;
  const rapidjson::Value& entity = (*entities)[0];
  if (!entity.IsObject() || entity.MemberCount() == 0) return configs;

  XQJsonReader::getString(entity, PushNickname, configs->mDisplayName);
  int32_t style = 0;
  // Going through a local leaves the field as constructed when the reply has no such number.
  if (XQJsonReader::getInt(entity, PushDisplayStyle, style)) configs->mDisplayStyle = style;

  const rapidjson::Value* noDisturbing = XQJsonReader::member(entity, PushNoDisturbing);
  // A missing or non-boolean flag leaves the status and both hours untouched; with false, the
  // hours are not read either.
  if (noDisturbing && noDisturbing->IsBool()) {
    if (noDisturbing->GetBool()) {
      int32_t hour = 0;
      if (XQJsonReader::getInt(entity, PushNoDisturbingStartH, hour)) configs->mNoDisturbingStartHour = hour;
      if (XQJsonReader::getInt(entity, PushNoDisturbingEndH, hour)) configs->mNoDisturbingEndHour = hour;
      // Hours 0 and 24 give the all-day status, while 22 and 7 give the hours status. An hour
      // missing from the reply takes part with the value it was constructed with.
      configs->mDisplayStatus = configs->mNoDisturbingStartHour == 0 && configs->mNoDisturbingEndHour == 24
                                    ? NO_DISTURB_ALL_DAY
                                    : NO_DISTURB_HOURS;
    } else {
      configs->mDisplayStatus = NO_DISTURB_OFF;
    }
  }

  std::vector<std::string> groups;
  const size_t prefixLength = std::strlen(PushIgnoreGroupPrefix);
  // Group ids are part of the member names, so all members are walked: notification_ignore_123
  // with true yields the id 123, and with false the group is skipped. The ignored users' key does
  // not match the prefix, because it has a d where the prefix has its last underscore.
  for (const auto& member : entity.GetObject()) {
    const std::string name = XQJsonReader::text(member.name);
    if (name.find(PushIgnoreGroupPrefix) == std::string::npos) continue;
    if (!member.value.IsBool() || !member.value.GetBool()) continue;
    std::string id = name.substr(prefixLength);
    if (!id.empty()) groups.push_back(std::move(id));
  }
  if (!groups.empty()) configs->mIgnoredGroupIds = std::move(groups);

  const rapidjson::Value* ignoredUsers = XQJsonReader::member(entity, PushIgnoredUsers);
  if (ignoredUsers && ignoredUsers->IsArray()) {
    std::vector<std::string> users;
    for (const auto& user : ignoredUsers->GetArray()) {
      // Entries that are not strings, or are empty, are dropped without rejecting the rest of the
      // list.
      if (user.IsString() && user.GetStringLength() > 0) users.push_back(XQJsonReader::text(user));
    }
    if (!users.empty()) configs->mIgnoreUIds = std::move(users);
  }
  return configs;
}

// Writes only what is set: an empty name, a negative style or a negative status leaves its key
// out.
XQMap<std::string, XQAttributeValue> XQPushConfigs::toParametersWithoutIgnoredGroupIds() const {
  XQMap<std::string, XQAttributeValue> parameters;
  if (!mDisplayName.empty()) parameters.insert_or_assign(PushNickname, XQAttributeValue(mDisplayName));
  if (mDisplayStyle >= 0) parameters.insert_or_assign(PushDisplayStyle, XQAttributeValue(mDisplayStyle));
  const int status = mDisplayStatus;
  if (status >= 0) {
    parameters.insert_or_assign(PushNoDisturbing, XQAttributeValue(status != NO_DISTURB_OFF ? 1 : 0));
    // With the status off, no hours are sent, even if valid ones are still stored.
    if (status == NO_DISTURB_OFF) return parameters;
  }
  // The hours go out as a pair or not at all: 22 and 7 are sent, as are 0 and 24, but 8 and 8 make
  // an empty range and are left out. A negative status does not stop them.
  if (isHour(mNoDisturbingStartHour) && isHour(mNoDisturbingEndHour) &&
      mNoDisturbingStartHour != mNoDisturbingEndHour) {
    parameters.insert_or_assign(PushNoDisturbingStartH, XQAttributeValue(mNoDisturbingStartHour));
    parameters.insert_or_assign(PushNoDisturbingEndH, XQAttributeValue(mNoDisturbingEndHour));
  }
  return parameters;
}

// The unsigned cast checks both bounds at once: -1 becomes a huge number and fails. The upper
// bounds are inclusive, so 24 and 60 pass.
bool XQSilentModeTime::timeDataIegal(bool isHour, int value) {
  return static_cast<unsigned int>(value) <= (isHour ? 24u : 60u);
}

XQSilentModeItem::XQSilentModeItem() { resultDefaultData(); }

void XQSilentModeItem::resultDefaultData() {
  expireTimestamp = 0;
  remindType = XQPushConfigs::DEFAULT;
  // Each reset makes new time objects, so a holder of the earlier ones keeps its values, and start
  // and end never share an object.
  silentModeStartTime = std::make_shared<XQSilentModeTime>(0, 0);
  silentModeEndTime = std::make_shared<XQSilentModeTime>(0, 0);
}

}  // namespace tenvik
