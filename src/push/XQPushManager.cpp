// The push settings manager: the configuration read and update with their two attempts (a fresh
// token after a 401, the backup REST host after other failures), device tokens and ignored
// users and groups, push-action reports, and the value encodings of remind types and times.
// The silent-mode, language, template and download requests are in XQPushManagerSilentMode.cpp.
#include "src/push/XQPushManager.h"

#include "foundation/XQTimeUtil.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonWriter.h"
#include "foundation/XQLog.h"
#include "src/config/XQDNSManager.h"
#include "src/config/XQLoginUserCheck.h"

namespace tenvik {
namespace {

// Keys of the JSON the configuration update sends. The server matches them by exact spelling, so a
// changed letter here changes the request and not just a local name.
constexpr char kNickname[] = "nickname";
constexpr char kDisplayStyle[] = "notification_display_style";
constexpr char kNoDisturbing[] = "notification_no_disturbing";
constexpr char kNoDisturbingStart[] = "notification_no_disturbing_start";
constexpr char kNoDisturbingEnd[] = "notification_no_disturbing_end";
// Each group has a top-level key of its own, made of this prefix and the group id: "g7" gives
// "notification_ignore_g7". Ignored users share the one key below, whose value is an object keyed
// by user id.
constexpr char kIgnorePrefix[] = "notification_ignore_";
constexpr char kIgnoreUsers[] = "notification_ignore_users";
constexpr char kDeviceId[] = "device_id";
constexpr char kDeviceToken[] = "device_token";
constexpr char kNotifierName[] = "notifier_name";

using Clock = std::chrono::steady_clock;

}  // namespace

// |chatManager| is kept as a bare pointer and not deleted here, so its owner must keep it alive
// for as long as this manager may use it. The other three are shared.
XQPushManager::XQPushManager(std::shared_ptr<XQConfigManager> configManager,
                             std::shared_ptr<XQSessionManager> sessionManager,
                             XQConversationRemindUpdater* chatManager, std::shared_ptr<XQDatabase> database)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mChatManager(chatManager),
      mDatabase(std::move(database)) {}

// Inside a destructor the call resolves to this class's own onDestroy; an override in a derived
// class would not run from here.
XQPushManager::~XQPushManager() { onDestroy(); }

// Nothing to prepare: the cache starts null and is filled by the first successful
// getUserConfigsFromServer.
void XQPushManager::onInit() {}

void XQPushManager::onDestroy() { setCache(nullptr); }

// The lock covers the pointer, not the object behind it. The caller gets a share of the same
// configuration the cache holds, and a later read swaps the cache's pointer without touching that
// object.
std::shared_ptr<XQPushConfigs> XQPushManager::getPushConfigs() {
  std::lock_guard<std::recursive_mutex> guard(mCacheMutex);
  return mPushConfigs;
}

// Replaces the whole configuration at once, so a concurrent getPushConfigs sees either the old one
// or the new one. Null empties the cache.
void XQPushManager::setCache(std::shared_ptr<XQPushConfigs> configs) {
  std::lock_guard<std::recursive_mutex> guard(mCacheMutex);
  mPushConfigs = std::move(configs);
}

// A missing session manager counts as logged out.
bool XQPushManager::loggedIn() const { return mSessionManager && mSessionManager->loginState() == 2; }

std::string XQPushManager::userPath() const {
  return "/users/" + XQDNSManager::url_encode(mConfigManager->userName());
}

// Without chat configs the result is an empty string, and the request still goes out with that as
// its device id.
std::string XQPushManager::deviceUuid() const {
  const std::shared_ptr<XQChatConfigs> options = mConfigManager->getChatConfigs();
  return options ? options->deviceUuid : std::string();
}

// Built anew for each attempt, because the token may differ between the two. |refresh| is handed
// to restToken to ask for a renewed token. That renewal may span a change of login, which is why
// the callers check the login again after this call and before sending.
XQVector<std::string> XQPushManager::headers(bool refresh) const {
  XQVector<std::string> lines;
  lines.push_back("Accept:application/json");
  lines.push_back("Authorization:" + mConfigManager->restToken(refresh, nullptr));
  lines.push_back("Content-Type:application/json");
  return lines;
}

// ---- the configuration read and update ------------------------------------------------------------

namespace {

// One configuration request: the URL, method and body, and how its statuses read.
struct ConfigCall {
  bool isRead = false;
  std::string method;
  std::string eventName;
  std::string bodyText;
  XQMap<std::string, XQAttributeValue> params;
};

}  // namespace

// The outcome travels in |error|, reset at the start. The attempt loop settles |code|, then the
// reply is parsed, cached and returned. Returns for a user who is not logged in, or whose login
// changed on the way, leave the cache untouched; every other outcome replaces it.
std::shared_ptr<XQPushConfigs> XQPushManager::getUserConfigsFromServer(XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return nullptr;
  }
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_GET_PUSHCONFIGS);
  const auto start = Clock::now();

  // Taken before the path is built from the user name, so a login change from here on is noticed
  // by the checks in the loop.
  const XQLoginUserCheck login(mConfigManager);
  const std::string path = userPath();
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  const XQMap<std::string, XQAttributeValue> params;
  std::string response;
  int code = XQError::UPDATE_APNS_CONFIGS_FAILED;
  bool refresh = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const XQVector<std::string> lines = headers(refresh);
    refresh = false;
    // A second attempt after a token renewal that the next login overtook is not sent, nor is
    // its answer read: both checks below.
    if (login.changed(error, "getUserConfigsFromServer")) {
      report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
      return nullptr;
    }
    XQHttpRequest request(url, lines, params, mRequestTimeoutSeconds);
    // Keeps text of a failed first attempt from being parsed as part of the second reply.
    response.clear();
    const long status = request.performWithMethod(response, "GET");
    report->requestCollectRestEvent("Rest_GetUserPushConfigs", attempt, request.httpTimeSpent(),
                                    static_cast<int>(status), request.getErrorDesc(), url, "GET");
    // A read of a login that has ended leaves the cache of the present one alone.
    if (login.changed(error, "getUserConfigsFromServer")) {
      report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
      return nullptr;
    }
    if (XQHttpRequest::isSuccessStatus(status)) {
      code = XQError::EM_NO_ERROR;
      break;
    }
    // A first 401 leads to one more attempt with a renewed token; a second one is final. The plain
    // 401 put in |code| does not reach the caller, since the second attempt either overwrites it
    // or returns. Example: 401 then 200 ends with EM_NO_ERROR, 401 then 401 with
    // USER_AUTHENTICATION_FAILED.
    if (status == 401) {
      if (attempt == 2) {
        code = XQError::USER_AUTHENTICATION_FAILED;
        break;
      }
      refresh = true;
      code = 401;
      continue;
    }
    // The read asks the same URL once more after a 404, whereas the update gives up at once. Two
    // in a row end as USER_NOT_FOUND.
    if (status == 404) {
      code = XQError::USER_NOT_FOUND;
      continue;
    }
    // These two statuses repeat the request on the same host and do not switch to the backup.
    if (status == 504 || status == -3) {
      code = XQError::SERVER_NOT_REACHABLE;
      continue;
    }
    code = XQError::UPDATE_APNS_CONFIGS_FAILED;
    // Without a backup host the loop ends here, even after the first attempt. With one, only the
    // host part changes and the path stays: a 500 followed by a 200 from the backup is a success.
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = backup + path;
  }

  std::shared_ptr<XQPushConfigs> configs;
  error.setErrorCode(code, "");
  if (code == XQError::EM_NO_ERROR) {
    XQLog::debug() << "getUserConfigsFromServer response: " << response;
    configs = XQPushConfigs::pushConfigsFromString(response);
    // A success status alone is not enough: a reply that yields no configuration turns the result
    // into a failure.
    if (!configs) error.setErrorCode(XQError::UPDATE_APNS_CONFIGS_FAILED, "");
  }
  // Reached by success and failure alike, so after a failed read the cache holds null rather than
  // an outdated configuration.
  setCache(configs);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return configs;
}

// Every update of the configuration ends up here. The return value is null on each path; callers
// learn the outcome from |error|, and the new configuration reaches the cache through the read
// that follows a successful PUT. A PUT that fails leaves the cache as it was.
std::shared_ptr<XQPushConfigs> XQPushManager::_updateUserConfigsWithParams(
    const XQMap<std::string, XQAttributeValue>& params, XQError& error, const std::string& bodyText) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return nullptr;
  }
  // With nothing to send, no request is made and |error| stays at EM_NO_ERROR.
  if (params.empty() && bodyText.empty()) {
    XQLog::error() << "_updateUserConfigsWithParams: nothing to update";
    return nullptr;
  }
  // Works on a copy, as |params| is constant. The device id is assigned over any the caller put
  // in. A call with body text alone skips this, so that text must carry its own device id, as
  // ignoreUserPushParamPackage's does.
  XQMap<std::string, XQAttributeValue> sent = params;
  if (!sent.empty()) sent.insert_or_assign(kDeviceId, XQAttributeValue(deviceUuid()));

  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_UPDATE_PUSHCONFIGS);
  const auto start = Clock::now();
  const XQLoginUserCheck login(mConfigManager);
  const std::string path = userPath();
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  std::string response;
  int code = XQError::UPDATE_APNS_CONFIGS_FAILED;
  bool refresh = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const XQVector<std::string> lines = headers(refresh);
    refresh = false;
    // Nothing of a login that has ended goes out under the next login's renewed token.
    if (login.changed(error, "_updateUserConfigsWithParams")) {
      report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
      return nullptr;
    }
    XQHttpRequest request(url, lines, sent, mRequestTimeoutSeconds);
    if (!bodyText.empty()) request.setBodyText(bodyText);
    response.clear();
    const long status = request.performWithMethod(response, "PUT");
    report->requestCollectRestEvent("Rest_UpdateUserPushConfigs", attempt, request.httpTimeSpent(),
                                    static_cast<int>(status), request.getErrorDesc(), url, "PUT");
    // No read again for a login that has ended.
    if (login.changed(error, "_updateUserConfigsWithParams")) {
      report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
      return nullptr;
    }
    if (XQHttpRequest::isSuccessStatus(status)) {
      code = XQError::EM_NO_ERROR;
      break;
    }
    if (status == 401) {
      if (attempt == 2) {
        code = XQError::USER_AUTHENTICATION_FAILED;
        break;
      }
      refresh = true;
      code = 401;
      continue;
    }
    // Ends the update without a second attempt, unlike the read.
    if (status == 404) {
      code = XQError::USER_NOT_FOUND;
      break;
    }
    // The statuses 504 and -3 have no case of their own here, so they too move to the backup host,
    // where the read would stay on the first one.
    code = XQError::UPDATE_APNS_CONFIGS_FAILED;
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = backup + path;
  }

  error.setErrorCode(code, "");
  if (code == XQError::EM_NO_ERROR) {
    XQLog::debug() << "_updateUserConfigsWithParams response: " << response;
    // The read resets and then sets |error| itself, so an accepted PUT whose read fails is
    // reported as that failure. It also brings its own two attempts and its own report, which
    // makes up to four requests for one update.
    getUserConfigsFromServer(error);
  } else {
    XQLog::error() << "_updateUserConfigsWithParams error code: " << code << " response: " << response;
  }
  // The time span includes the read that follows a successful PUT.
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return nullptr;
}

// Null configs return at once and leave |error| as the caller passed it.
void XQPushManager::updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<XQPushConfigs> configs,
                                                            XQError& error) {
  if (!configs) return;
  _updateUserConfigsWithParams(configs->toParametersWithoutIgnoredGroupIds(), error, std::string());
}

void XQPushManager::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                        XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  params.insert_or_assign(kDeviceToken, XQAttributeValue(deviceToken));
  params.insert_or_assign(kNotifierName, XQAttributeValue(notifierName));
  _updateUserConfigsWithParams(params, error, std::string());
}

// Goes through the bind request for the same notifier name, so it shares that request's attempts,
// device id and closing read.
void XQPushManager::unBindUserDeviceToken(const std::string& notifierName, XQError& error) {
  bindUserDeviceToken(std::string(), notifierName, error);
}

// Sent as ready-made body text because the user ids sit in a nested object, while the other
// updates pass flat parameters. An empty list sends nothing and leaves |error| untouched.
void XQPushManager::ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, XQError& error) {
  if (userIds.empty()) return;
  _updateUserConfigsWithParams(XQMap<std::string, XQAttributeValue>(), error, ignoreUserPushParamPackage(userIds, ignore));
}

void XQPushManager::ignoreGroupPush(const std::string& groupId, bool ignore, XQError& error) {
  ignoreGroupsPush({groupId}, ignore, error);
}

// One request covers all the groups: "g1" and "g2" become two keys with the same flag. A repeated
// id merely assigns its key again. An empty list sends nothing and leaves |error| untouched.
void XQPushManager::ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, XQError& error) {
  if (groupIds.empty()) return;
  XQMap<std::string, XQAttributeValue> params;
  for (const auto& id : groupIds) params.insert_or_assign(kIgnorePrefix + id, XQAttributeValue(ignore));
  _updateUserConfigsWithParams(params, error, std::string());
}

void XQPushManager::updatePushNickName(const std::string& nickName, XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  params.insert_or_assign(kNickname, XQAttributeValue(nickName));
  _updateUserConfigsWithParams(params, error, std::string());
}

// The style travels as its enum number, so renumbering the enum would change what the server is
// told.
void XQPushManager::updatePushDisplayStyle(XQPushConfigs::XQPushDisplayStyle style, XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  params.insert_or_assign(kDisplayStyle, XQAttributeValue(static_cast<int>(style)));
  _updateUserConfigsWithParams(params, error, std::string());
}

void XQPushManager::updatePushNoDisturbing(XQPushConfigs::XQPushDisplayStyle style,
                                           XQPushConfigs::XQPushNoDisturbStatus status, int startHour, int endHour,
                                           XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  params.insert_or_assign(kDisplayStyle, XQAttributeValue(static_cast<int>(style)));
  const bool on = status != XQPushConfigs::NO_DISTURB_OFF;
  params.insert_or_assign(kNoDisturbing, XQAttributeValue(on ? 1 : 0));
  // The cast to unsigned lets one comparison reject both ends of the range: -1 becomes a huge
  // number and fails like 25. The start may lie after the end, so 22 and 7 pass, as does 24. Equal
  // hours such as 8 and 8 fail. When the test fails, style and status are still sent, just without
  // hours.
  if (on && static_cast<unsigned>(startHour) <= 24 && static_cast<unsigned>(endHour) <= 24 &&
      startHour != endHour) {
    params.insert_or_assign(kNoDisturbingStart, XQAttributeValue(startHour));
    params.insert_or_assign(kNoDisturbingEnd, XQAttributeValue(endHour));
  }
  _updateUserConfigsWithParams(params, error, std::string());
}

// For the ids "u1" and "u2" with |ignore| true and device id "d1" the text is
// {"notification_ignore_users":{"u1":true,"u2":true},"device_id":"d1"}.
std::string XQPushManager::ignoreUserPushParamPackage(const std::vector<std::string>& userIds, bool ignore) const {
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartObject();
  // The rapidjson writer tells names from values by position, so inside an object each name must
  // be followed by exactly one value before the next name.
  writeJsonString(writer, kIgnoreUsers);
  writer.StartObject();
  for (const auto& id : userIds) {
    // Skips an empty id, which would otherwise become an empty member name. If every id is empty,
    // the inner object is written without members.
    if (id.empty()) continue;
    writeJsonString(writer, id);
    writer.Bool(ignore);
  }
  writer.EndObject();
  writeJsonString(writer, kDeviceId);
  writeJsonString(writer, deviceUuid());
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Unlike the configuration calls it does not ask for a logged-in session, makes no request report
// and leaves the cache alone. The login is checked only before sending, as the reply is logged but
// changes no state here. The statuses are not told apart for the caller: whatever the last failure
// was, |error| gets PUSH_ACTION_FAILED.
void XQPushManager::reportPushAction(const std::string& jsonText, XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const std::string path = "/push/report";
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  const XQMap<std::string, XQAttributeValue> params;
  const XQLoginUserCheck login(mConfigManager);
  bool refresh = false;
  bool reported = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const XQVector<std::string> lines = headers(refresh);
    refresh = false;
    // A retry after a token renewal that the next login overtook is not sent under its token.
    if (login.changed(error, "reportPushAction")) return;
    XQHttpRequest request(url, lines, params, mRequestTimeoutSeconds);
    request.setBodyText(jsonText);
    std::string response;
    const long status = request.performWithMethod(response, "POST");
    XQLog::info() << "code:" << status << " report push action response:" << response;
    if (XQHttpRequest::isSuccessStatus(status)) {
      reported = true;
      break;
    }
    if (status == 401 && attempt == 1) {
      refresh = true;
      continue;
    }
    // Only a second 401 gets this far; the backup host is for the other statuses, 404 and 504
    // among them.
    if (status == 401) break;
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = backup + path;
  }
  if (!reported) error.setErrorCode(XQError::PUSH_ACTION_FAILED, "");
}

// ---- value encodings -----------------------------------------------------------------------------

unsigned XQPushManager::mirrorRemindType(XQPushConfigs::XQPushRemindType type) {
  if (type == XQPushConfigs::NONE) return 2;
  if (type == XQPushConfigs::AT) return 1;
  // DEFAULT and ALL both end here, so the conversation value cannot tell them apart.
  return 0;
}

unsigned XQPushManager::mirrorTypeValueToRemindType(const std::string& text) {
  if (text == "AT") return 1;
  if (text == "NONE") return 2;
  // Takes "ALL", "DEFAULT" and unknown text alike. The comparison is case-sensitive, so "at" also
  // gives 0.
  return 0;
}

XQPushConfigs::XQPushRemindType XQPushManager::_changeStringToRemindType(const std::string& text) {
  if (text == "ALL") return XQPushConfigs::ALL;
  if (text == "AT") return XQPushConfigs::AT;
  if (text == "NONE") return XQPushConfigs::NONE;
  // "DEFAULT" has no test of its own and shares this return with unknown or differently cased
  // text.
  return XQPushConfigs::DEFAULT;
}

std::string XQPushManager::_changeRemindTypeToString(XQPushConfigs::XQPushRemindType type, bool isAll) {
  switch (type) {
    case XQPushConfigs::DEFAULT:
      // With |isAll| the DEFAULT type is written as "ALL", so it does not survive a round trip:
      // _changeStringToRemindType turns that text into ALL.
      return isAll ? "ALL" : "DEFAULT";
    case XQPushConfigs::ALL:
      return "ALL";
    case XQPushConfigs::AT:
      return "AT";
    case XQPushConfigs::NONE:
      return "NONE";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a number.
  return std::string();
}

// Pads each part to two digits: 7 and 5 give "07:05", 22 and 30 give "22:30". The range is not
// checked, so the caller must pass a valid hour and minute.
std::string XQPushManager::_changeSilentModeTimeToString(const XQSilentModeTime& time) {
  const auto twoDigits = [](int value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
  };
  return twoDigits(time.hours) + ":" + twoDigits(time.minutes);
}

}  // namespace tenvik
