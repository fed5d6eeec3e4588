// Silent modes of the user and of conversations, the notification language and the push
// template through the manager's common request, the reading of their replies, and the download
// of every conversation's silent mode with its sync time stamp.
#include <cstdint>
#include <limits>
#include <set>

#include "foundation/XQConstants.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQLog.h"
#include "foundation/XQPagingGuard.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQDNSManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/push/XQPushManager.h"

namespace tenvik {
namespace {

// The first three names serve both directions: _parseSilentModeParam writes them into the request
// and _parseItemData looks for them in the reply. The group and user names mark sections of a
// reply and fields of a downloaded entry, and are also searched for in the keys a caller passes to
// getSilentModeForConversations.
constexpr char PushIgnoreRemindType[] = "type";
constexpr char PushIgnoreDuration[] = "ignoreDuration";
constexpr char PushIgnoreInterval[] = "ignoreInterval";
constexpr char PushIgnoreGroup[] = "group";
constexpr char PushIgnoreUser[] = "user";
constexpr char PushLanguage[] = "language";
constexpr char PushTemplate[] = "templateName";

// The most entries one download reads: a user's conversation count is a 32-bit number.
constexpr uint64_t kMaxDownloadEntries = std::numeric_limits<int32_t>::max();

// Longest silent duration, in minutes (seven days).
constexpr int kMaxDurationMinutes = 10080;

// The value of the leading decimal digits of |text|; 0 without any. Stops growing past any
// usable hour or minute, so long digit runs cannot overflow.
int leadingNumber(const std::string& text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // A value of 1000 or more takes no further digit, so the result is at most 9999: 12345 gives
    // 1234, which is no hour or minute, while 08 gives 8.
    if (value < 1000) value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// Adds the device resource as an encoded query parameter and returns the URL unchanged when there
// is none. The joining mark depends on whether the URL already has a query.
std::string XQPushManager::getUrlAppendMultiResource(const std::string& url) const {
  const std::string resource = mConfigManager->deviceResource();
  if (resource.empty()) return url;
  const char* mark = url.find('?') == std::string::npos ? "?resource=" : "&resource=";
  return url + mark + XQDNSManager::url_encode(resource);
}

// Runs one request under the logged-in user's path and reduces the HTTP status to an error code.
// Token renewal and the move to the backup host share two attempts in total; 404 and 429 end the
// call at once. After a failed status the response still holds the server's text, so callers have
// to test the error before they parse it.
void XQPushManager::_pushConfigBaseRequest(const XQMap<std::string, XQAttributeValue>& params,
                                           const std::string& path, const std::string& method,
                                           std::string& response, XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return;
  }
  // Taken before the URL and headers are built, so the later checks compare with the login this
  // request was started for.
  const XQLoginUserCheck login(mConfigManager);
  const auto buildUrl = [&](const std::string& base) {
    std::string url = base + userPath() + path;
    // A path without a query gets a bare question mark, so the resource then follows as
    // ?&resource=. A path such as /notification?user=u1 keeps its own mark and gets &resource=
    // after it.
    if (path.find('?') == std::string::npos) url += "?";
    return getUrlAppendMultiResource(url);
  };
  std::string url = buildUrl(mConfigManager->restBaseUrl(true, false));
  int code = XQError::UPDATE_APNS_CONFIGS_FAILED;
  bool refresh = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const XQVector<std::string> lines = headers(refresh);
    refresh = false;
    // Nothing of a login that has ended goes out under the next login's renewed token.
    if (login.changed(error, "_pushConfigBaseRequest")) {
      response.clear();
      return;
    }
    XQHttpRequest request(url, lines, params, mRequestTimeoutSeconds);
    // Drops the body of a failed first attempt, so that it cannot pass for the second one's reply.
    response.clear();
    const long status = request.performWithMethod(response, method);
    // The reply of a login that has ended is not read: it would move the present login's stamps
    // and conversations.
    if (login.changed(error, "_pushConfigBaseRequest")) {
      response.clear();
      return;
    }
    if (XQHttpRequest::isSuccessStatus(status)) {
      code = XQError::EM_NO_ERROR;
      break;
    }
    // The first 401 repeats the same URL with renewed headers. On the second attempt it is final,
    // even when the first failed for another reason: a 500 followed by a 401 ends as
    // USER_AUTHENTICATION_FAILED without a renewal.
    if (status == 401) {
      if (attempt == 2) {
        code = XQError::USER_AUTHENTICATION_FAILED;
        break;
      }
      refresh = true;
      continue;
    }
    if (status == 429) {
      code = XQError::EXCEED_SERVICE_LIMIT;
      break;
    }
    if (status == 404) {
      code = XQError::USER_NOT_FOUND;
      break;
    }
    // The remaining failures move to the backup host if there is one. After the second attempt the
    // new URL goes unused, because the loop ends with this code: two 500 replies give
    // UPDATE_APNS_CONFIGS_FAILED.
    code = XQError::UPDATE_APNS_CONFIGS_FAILED;
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = buildUrl(backup);
  }
  error.setErrorCode(code, "");
}

// Turns the caller's setting into one request parameter chosen by paramType. A type outside the
// three cases adds nothing and sets no error, which is why the set methods test params.empty()
// afterwards. The isAll flag matters just for the text of a remind type.
void XQPushManager::_parseSilentModeParam(const std::shared_ptr<XQSilentModeParam>& param, bool isAll,
                                          XQMap<std::string, XQAttributeValue>& params, XQError& error) const {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!param) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return;
  }
  switch (param->paramType) {
    case XQSilentModeParam::REMIND_TYPE:
      params.insert_or_assign(PushIgnoreRemindType, XQAttributeValue(_changeRemindTypeToString(param->remindType, isAll)));
      break;
    case XQSilentModeParam::DURATION:
      if (param->silentModeDuration > kMaxDurationMinutes) {
        XQLog::error() << "_parseSilentModeParam() : error: duration too big";
        error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
        return;
      }
      // Minutes become milliseconds in 64-bit arithmetic: 30 minutes are sent as 1800000, and the
      // longest duration, 10080 minutes, as 604800000.
      params.insert_or_assign(PushIgnoreDuration,
                              XQAttributeValue(static_cast<int64_t>(param->silentModeDuration) * 60000));
      break;
    case XQSilentModeParam::INTERVAL: {
      const auto& begin = param->silentModeStartTime;
      const auto& end = param->silentModeEndTime;
      // An interval needs both ends. The null tests must stay in front, since the range tests
      // behind them dereference the pointers; the flag is true for an hour and false for a minute.
      if (!begin || !end || !XQSilentModeTime::timeDataIegal(true, begin->hours) ||
          !XQSilentModeTime::timeDataIegal(false, begin->minutes) || !XQSilentModeTime::timeDataIegal(true, end->hours) ||
          !XQSilentModeTime::timeDataIegal(false, end->minutes)) {
        error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
        return;
      }
      const std::string text = _changeSilentModeTimeToString(*begin) + "-" + _changeSilentModeTimeToString(*end);
      // A range from midnight to midnight goes out as an empty string instead of 00:00-00:00. The
      // entry itself is still present, so the callers' test for empty parameters lets it through.
      params.insert_or_assign(PushIgnoreInterval, XQAttributeValue(text == "00:00-00:00" ? std::string() : text));
      break;
    }
    default:
      break;
  }
}

// Builds an item from one JSON object. A missing setting leaves the item's initial value, while
// one that is present with the wrong type or shape fails the whole item with null and
// SERVER_UNKNOWN_ERROR. Success does not clear the error, so it must be clear on entry, and the
// caller fills in the conversation's id and type.
std::shared_ptr<XQSilentModeItem> XQPushManager::_parseItemData(const rapidjson::Value& object, bool makeDefault,
                                                                XQError& error) const {
  // Every caller asks for the defaults; without them the fields start cleared just the same.
  (void)makeDefault;
  auto item = std::make_shared<XQSilentModeItem>();
  const auto fail = [&error]() -> std::shared_ptr<XQSilentModeItem> {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return nullptr;
  };
  if (const rapidjson::Value* type = XQJsonReader::member(object, PushIgnoreRemindType)) {
    if (!type->IsString()) return fail();
    item->remindType = _changeStringToRemindType(XQJsonReader::text(*type));
  }
  if (XQJsonReader::member(object, PushIgnoreDuration)) {
    int64_t duration = 0;
    if (!XQJsonReader::getInt64(object, PushIgnoreDuration, duration)) return fail();
    // In a request this key carries a length in milliseconds; the reply's value is kept as the
    // expiry time, without conversion.
    item->expireTimestamp = duration;
  }
  const rapidjson::Value* interval = XQJsonReader::member(object, PushIgnoreInterval);
  if (!interval) return item;
  if (!interval->IsString()) return fail();
  const std::string text = XQJsonReader::text(*interval);
  if (text.find('-') == std::string::npos) return fail();
  // 22:30-08:00 splits into two parts and each of these into fields, giving 22 and 30, then 8 and
  // 0. Fields after the minutes are ignored, and so is text behind a field's leading digits.
  std::vector<std::string> parts;
  XQStringUtil::split(text, "-", parts);
  if (parts.size() != 2) return fail();
  std::shared_ptr<XQSilentModeTime> times[2];
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::string> fields;
    XQStringUtil::split(parts[i], ":", fields);
    if (fields.size() < 2) return fail();
    const int hours = leadingNumber(fields[0]);
    const int minutes = leadingNumber(fields[1]);
    if (!XQSilentModeTime::timeDataIegal(true, hours) || !XQSilentModeTime::timeDataIegal(false, minutes)) {
      return fail();
    }
    times[i] = std::make_shared<XQSilentModeTime>(hours, minutes);
  }
  item->silentModeStartTime = times[0];
  item->silentModeEndTime = times[1];
  return item;
}

// Reads the reply about a single user or conversation. A reply without data is a success and gives
// an item with its initial values, not null. When the action is put, in any letter case, the
// reply's time stamp is either handed out through putTimeStamp or stored right away;
// conversationRequest takes it through the pointer because it has to update the local conversation
// first.
std::shared_ptr<XQSilentModeItem> XQPushManager::_parseSilentModeResponseData(const std::string& response,
                                                                             XQError& error,
                                                                             std::string* putTimeStamp) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return nullptr;
  }
  const rapidjson::Value& root = document.root();
  int64_t timeStamp = 0;
  std::string action;
  if (XQJsonReader::getInt64(root, "timestamp", timeStamp) && XQJsonReader::getString(root, "action", action) &&
      XQStringUtil::lowercaseString(action) == "put") {
    if (putTimeStamp != nullptr) {
      *putTimeStamp = std::to_string(timeStamp);
    } else {
      savePutTimeStamp(std::to_string(timeStamp));
    }
  }
  const rapidjson::Value* data = XQJsonReader::member(root, ATTR_DATA);
  if (!data) return std::make_shared<XQSilentModeItem>();
  if (!data->IsObject()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return nullptr;
  }
  return _parseItemData(*data, true, error);
}

// Stores the stamp from which the next download asks for changes, unless a refused remind type is
// still outstanding. With 3 rows refused and 2 brought again, the stamp stays where it is: moving
// it on would leave the refused change behind the download's starting point.
// getSilentModeForAllConversations raises the second counter once it has caught up.
void XQPushManager::savePutTimeStamp(const std::string& timeStamp) {
  if (!mDatabase) return;
  if (mRemindRowsBroughtAgain.load() < mRefusedRemindRows.load()) {
    XQLog::info() << "silent-mode time stamp " << timeStamp << " not stored: a refused remind type waits for a download";
    return;
  }
  mDatabase->saveSyncSilentModelLastTimeStamp(timeStamp);
}

std::shared_ptr<XQSilentModeItem> XQPushManager::userRequest(const XQMap<std::string, XQAttributeValue>& params,
                                                             const std::string& method, XQError& error) {
  // Copied before the blocking request, so the path and the id in the returned item name the same
  // user.
  const std::string self = mConfigManager->userName();
  std::string response;
  _pushConfigBaseRequest(params, "/notification/user/" + XQStringUtil::urlPathSegment(self), method, response, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return nullptr;
  auto item = _parseSilentModeResponseData(response, error);
  if (!item) return nullptr;
  item->conversationId = self;
  item->conversationType = XQConversation::CHAT;
  // Callers of the user-wide methods get ALL in place of DEFAULT, whereas conversationRequest
  // leaves DEFAULT as it is.
  if (item->remindType == XQPushConfigs::DEFAULT) item->remindType = XQPushConfigs::ALL;
  return item;
}

std::shared_ptr<XQSilentModeItem> XQPushManager::setSilentModeForAll(std::shared_ptr<XQSilentModeParam> param,
                                                                     XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  _parseSilentModeParam(param, true, params, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return nullptr;
  // Catches a paramType that _parseSilentModeParam passes over without an error; a PUT with
  // nothing to set is not sent.
  if (params.empty()) {
    XQLog::error() << "setSilentModeForAll() error, param is empty";
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return nullptr;
  }
  return userRequest(params, "PUT", error);
}

std::shared_ptr<XQSilentModeItem> XQPushManager::getSilentModeForAll(XQError& error) {
  return userRequest(XQMap<std::string, XQAttributeValue>(), "GET", error);
}

// Sends a set or get for one conversation, copies the returned remind type into the local
// conversation, and then lets the stamp of a put be stored. The order is what keeps a refused
// local write recoverable. A type other than CHAT is addressed as a chat group.
std::shared_ptr<XQSilentModeItem> XQPushManager::conversationRequest(
    const std::string& conversationId, XQConversation::XQConversationType type,
    const XQMap<std::string, XQAttributeValue>& params, const std::string& method, XQError& error) {
  const std::string path = (type == XQConversation::CHAT ? "/notification/user/" : "/notification/chatgroup/") +
                           XQStringUtil::urlPathSegment(conversationId);
  std::string response;
  _pushConfigBaseRequest(params, path, method, response, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return nullptr;
  std::string putTimeStamp;
  auto item = _parseSilentModeResponseData(response, error, &putTimeStamp);
  if (!item) return nullptr;
  item->conversationId = conversationId;
  item->conversationType = type;
  // The reply's time stamp moves the download past this change: a remind type the store refused
  // leaves the stored stamp, so the next download brings the change again.
  if (mChatManager && !mChatManager->updateConversationRemindType(conversationId, mirrorRemindType(item->remindType))) {
    // Counting the refusal makes savePutTimeStamp hold back the stamps of later changes as well,
    // not just the one of this reply.
    noteRefusedRemindRow();
    error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("silent modes"));
    return nullptr;
  }
  if (!putTimeStamp.empty()) savePutTimeStamp(putTimeStamp);
  return item;
}

std::shared_ptr<XQSilentModeItem> XQPushManager::setSilentModeForConversation(
    const std::string& conversationId, XQConversation::XQConversationType type,
    std::shared_ptr<XQSilentModeParam> param, XQError& error) {
  if (conversationId.empty()) {
    XQLog::error() << "setSilentModeForConversation() error, conversationId is empty";
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return nullptr;
  }
  XQMap<std::string, XQAttributeValue> params;
  _parseSilentModeParam(param, false, params, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return nullptr;
  if (params.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return nullptr;
  }
  return conversationRequest(conversationId, type, params, "PUT", error);
}

// Reading has a local effect too: the remind type in the reply is written to the stored
// conversation, as after a set, and a refused write makes the call fail although the server
// answered.
std::shared_ptr<XQSilentModeItem> XQPushManager::getSilentModeForConversation(
    const std::string& conversationId, XQConversation::XQConversationType type, XQError& error) {
  return conversationRequest(conversationId, type, XQMap<std::string, XQAttributeValue>(), "GET", error);
}

std::map<std::string, std::shared_ptr<XQSilentModeItem>> XQPushManager::getSilentModeForConversations(
    const std::map<std::string, std::string>& conversations, XQError& error) {
  if (conversations.empty()) {
    XQLog::error() << "getSilentModeForConversations() error, conversationMap empty ";
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return {};
  }
  std::string users;
  std::string groups;
  // Keys are matched by substring and visited in sorted order, so among several keys containing
  // user the last one's value is used. The keys user with u1 and group with g1 give
  // /notification?user=u1&group=g1.
  for (const auto& [key, value] : conversations) {
    if (key.find(PushIgnoreUser) != std::string::npos) users = value;
    if (key.find(PushIgnoreGroup) != std::string::npos) groups = value;
  }
  std::string path = "/notification";
  if (!users.empty()) path += "?user=" + XQDNSManager::url_encode(users);
  if (!groups.empty()) {
    path += (path.find('?') == std::string::npos ? "?group=" : "&group=") + XQDNSManager::url_encode(groups);
  }
  // Both kinds can be empty even for a non-empty map, when no key matches or the matching values
  // are empty. Stopping here avoids a request that names no conversation.
  if (users.empty() && groups.empty()) {
    XQLog::error() << "getSilentModeForConversations() error, conversationMap content empty ";
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return {};
  }
  std::string response;
  _pushConfigBaseRequest(XQMap<std::string, XQAttributeValue>(), path, "GET", response, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  return _parseConversationsResponseDatas(response, error);
}

// Reads the groups and then the users, writing each remind type to the local conversation as it
// goes. Either section may be missing. A failure stops the reading but keeps the entries already
// collected, so callers can get a partial map along with an error. The error is not reset here;
// the request before it has left it clear.
std::map<std::string, std::shared_ptr<XQSilentModeItem>> XQPushManager::_parseConversationsResponseDatas(
    const std::string& response, XQError& error) {
  std::map<std::string, std::shared_ptr<XQSilentModeItem>> result;
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), ATTR_DATA);
  if (!data || !data->IsObject()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return result;
  }
  // Reads the members of one kind; false after a bad entry or a remind type the store refused (the
  // error is then set, and the refused entry is not among those returned).
  const auto readKind = [&](const rapidjson::Value& kind, XQConversation::XQConversationType type) {
    for (const auto& member : kind.GetObject()) {
      // A member that is not an object is skipped without an error, while an object that
      // _parseItemData cannot read ends the whole reading.
      if (!member.value.IsObject()) continue;
      auto item = _parseItemData(member.value, true, error);
      if (!item) {
        error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
        return false;
      }
      item->conversationId = XQJsonReader::text(member.name);
      item->conversationType = type;
      if (mChatManager &&
          !mChatManager->updateConversationRemindType(item->conversationId, mirrorRemindType(item->remindType))) {
        noteRefusedRemindRow();
        error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("silent modes"));
        return false;
      }
      // An id already in the map keeps its first item, so a group, read earlier, stays when a user
      // has the same id.
      result.emplace(item->conversationId, item);
    }
    return true;
  };
  if (const rapidjson::Value* group = XQJsonReader::member(*data, PushIgnoreGroup)) {
    if (!group->IsObject()) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
      return {};
    }
    if (!readKind(*group, XQConversation::GROUPCHAT)) return result;
  }
  const rapidjson::Value* user = XQJsonReader::member(*data, PushIgnoreUser);
  if (!user) return result;
  if (!user->IsObject()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return result;
  }
  // The returned flag is not needed: nothing follows this section, and a failure is already in the
  // error.
  readKind(*user, XQConversation::CHAT);
  return result;
}

// ---- language and template ------------------------------------------------------------------------

std::string XQPushManager::parseDataString(const std::string& response, const char* key, XQError& error) const {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), ATTR_DATA);
  if (!data || !data->IsObject()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return std::string();
  }
  const rapidjson::Value* value = XQJsonReader::member(*data, key);
  // A missing entry is no error and gives an empty string, so the error alone tells a setting that
  // is absent from a reply that could not be read.
  if (!value) return std::string();
  if (!value->IsString()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return std::string();
  }
  return XQJsonReader::text(*value);
}

std::string XQPushManager::_parseLanguageResponseData(const std::string& response, XQError& error) const {
  return parseDataString(response, PushLanguage, error);
}

std::string XQPushManager::_parsePushTemplateResponseData(const std::string& response, XQError& error) const {
  return parseDataString(response, PushTemplate, error);
}

void XQPushManager::setPreferredNotificationLanguage(const std::string& languageCode, XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  // The language goes out under translationLanguage but is read back under the name in
  // PushLanguage.
  params.insert_or_assign("translationLanguage", XQAttributeValue(languageCode));
  std::string response;
  _pushConfigBaseRequest(params, "/notification/language", "PUT", response, error);
  // The outcome is the error set by the request; the body of the reply is logged and not examined.
  XQLog::info() << "setPreferredNotificationLanguage code: " << error.mErrorCode << " response: " << response;
}

std::string XQPushManager::getPreferredNotificationLanguage(XQError& error) {
  std::string response;
  _pushConfigBaseRequest(XQMap<std::string, XQAttributeValue>(), "/notification/language", "GET", response, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return std::string();
  return _parseLanguageResponseData(response, error);
}

void XQPushManager::setPushTemplate(const std::string& templateName, XQError& error) {
  XQMap<std::string, XQAttributeValue> params;
  params.insert_or_assign(PushTemplate, XQAttributeValue(templateName));
  std::string response;
  // Success rests on the HTTP status alone, as for the language; the template name in the reply is
  // not compared with the one sent.
  _pushConfigBaseRequest(params, "/notification/template", "PUT", response, error);
  XQLog::info() << "setPushTemplate code: " << error.mErrorCode << " response: " << response;
}

std::string XQPushManager::getPushTemplate(XQError& error) {
  std::string response;
  _pushConfigBaseRequest(XQMap<std::string, XQAttributeValue>(), "/notification/template", "GET", response, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return std::string();
  return _parsePushTemplateResponseData(response, error);
}

// ---- download of every conversation's silent mode -----------------------------------------------

void XQPushManager::parserConversationsSilentMode(const std::string& response, std::string& cursor,
                                                  unsigned& count, std::string& newTimeStamp, XQError& error,
                                                  std::set<std::string>* brought) {
  // Applies one page and updates the caller's paging state: cursor and count decide whether
  // another page is asked for, and newTimeStamp becomes the next download's starting point.
  // SERVER_DATA_ILLEGAL stands for a page of the wrong shape and DATABASE_ERROR for a refused row.
  // The caller treats them differently, so they must stay distinct.
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) {
    XQLog::error() << "parserConversationsSilentMode " << response;
    error.setErrorCode(XQError::SERVER_DATA_ILLEGAL, "");
    return;
  }
  const rapidjson::Value& root = document.root();
  int64_t timeStamp = 0;
  const rapidjson::Value* data = XQJsonReader::member(root, ATTR_DATA);
  if (!data) {
    // A reply without data is accepted as long as no stamp has been gained and the reply carries
    // its own time. Once an earlier page has given a stamp, the same reply counts as the wrong
    // shape. The success path leaves the error alone, as the caller has cleared it.
    if (!newTimeStamp.empty() || !XQJsonReader::getInt64(root, "timestamp", timeStamp)) {
      error.setErrorCode(XQError::SERVER_DATA_ILLEGAL, "");
      return;
    }
    newTimeStamp = std::to_string(timeStamp);
    return;
  }
  if (!data->IsArray()) {
    error.setErrorCode(XQError::SERVER_DATA_ILLEGAL, "");
    return;
  }
  const auto entries = data->GetArray();
  count = entries.Size();
  if (count == 0) {
    // Nothing more to apply: end the paging and keep the reply's time.
    cursor.clear();
    if (newTimeStamp.empty() && XQJsonReader::getInt64(root, "timestamp", timeStamp)) {
      newTimeStamp = std::to_string(timeStamp);
    }
    error.setErrorCode(XQError::EM_NO_ERROR, "");
    return;
  }
  const rapidjson::Value& last = entries[count - 1];
  if (last.IsObject()) {
    int64_t updated = 0;
    if (XQJsonReader::getInt64(last, "update_timestamp", updated)) {
      // The last entry's update time replaces the stamp of any earlier page. The cursor is not
      // read on this branch, so on a first page it stays empty and the caller asks for no further
      // page.
      newTimeStamp = std::to_string(updated);
    } else if (newTimeStamp.empty()) {
      // Cleared first, so a reply without a cursor ends the paging instead of reusing the previous
      // page's. A page of 100 entries with a cursor leaves the stamp empty; if 40 entries follow,
      // that page is the last and the reply's own time becomes the stamp.
      cursor.clear();
      XQJsonReader::getString(root, "cursor", cursor);
      if ((cursor.empty() || count <= 99) && XQJsonReader::getInt64(root, "timestamp", timeStamp)) {
        newTimeStamp = std::to_string(timeStamp);
      }
    }
  }
  for (const auto& entry : entries) {
    if (!entry.IsObject()) continue;
    std::string id;
    std::string value;
    for (const auto& member : entry.GetObject()) {
      const std::string name = XQJsonReader::text(member.name);
      if ((name == PushIgnoreUser || name == PushIgnoreGroup) && member.value.IsString()) id = XQJsonReader::text(member.value);
    }
    XQJsonReader::getString(entry, "value", value);
    if (id.empty()) continue;
    // Noted before the store is touched and also without a chat manager, because the check for
    // pages that do not end relies on these ids.
    if (brought != nullptr) brought->insert(id);
    if (!mChatManager) continue;
    // A refusal leaves the rest of the page unapplied, while the entries before it stay written.
    // Since the stored stamp does not move, the next download starts from the same point.
    if (!mChatManager->updateConversationRemindType(id, mirrorTypeValueToRemindType(value))) {
      noteRefusedRemindRow();
      error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("silent modes"));
      return;
    }
  }
  error.setErrorCode(XQError::EM_NO_ERROR, "");
}

// Brings the conversations' remind types into the local store, page by page. Without a stored
// stamp it reads the list by cursor; with one it asks for the changes since then. The new stamp is
// stored after the loop, behind the rows it covers, so an interrupted run does not skip changes
// that were not applied.
void XQPushManager::getSilentModeForAllConversations(XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return;
  }
  const XQLoginUserCheck login(mConfigManager);
  // Rows refused before this download began are brought again by it when it reads to its last page:
  // the stamp has stayed before them.
  const uint64_t refusedBefore = mRefusedRemindRows.load();
  const std::string syncTime = mDatabase ? mDatabase->getSyncSilentModelLastTimeStamp() : std::string();
  std::string cursor;
  std::string newTimeStamp;
  unsigned count = 0;
  // Two tries for the whole download, not for each page. A token renewal uses one and a server
  // failure uses one, so a 500 followed by a 401 ends as USER_AUTHENTICATION_FAILED without a
  // renewal.
  int budget = 2;
  const std::string limit = std::to_string(kDownloadPageSize);
  // The first-time form carries the cursor, so its URL changes from page to page. The form with a
  // stamp has no cursor: building it again gives the same URL, which pagesRead already holds, and
  // the download ends after that page.
  const auto buildUrl = [&](const std::string& base) {
    std::string url = base + userPath() + "/";
    if (syncTime.empty()) return url + "notification/mute/type?limit=" + limit + "&cursor=" + XQDNSManager::url_encode(cursor);
    return url + "notification/muteIncr/type?limit=" + limit + "&timestamp=" + XQDNSManager::url_encode(syncTime);
  };
  std::string base = mConfigManager->restBaseUrl(true, false);
  std::string url = buildUrl(base);
  // Pages already read: a page whose cursor does not move the download on is not asked again.
  std::set<std::string> pagesRead;
  // The conversations this download has brought, and the entries it has read.
  XQPagingGuard paging(kMaxDownloadEntries - kDownloadPageSize);
  bool refresh = false;
  // Every page read to the last one, each stored: all changes up to the server's time are in.
  bool complete = false;
  const XQMap<std::string, XQAttributeValue> params;
  while (true) {
    XQLog::info() << "getSilentModeForAllConversations cursor:" << cursor;
    const XQVector<std::string> lines = headers(refresh);
    refresh = false;
    // Nothing of a login that has ended goes out under the next login's renewed token.
    if (login.changed(error, "getSilentModeForAllConversations")) return;
    XQHttpRequest request(url, lines, params, mRequestTimeoutSeconds);
    std::string response;
    const long status = request.performWithMethod(response, "GET");
    // A download whose login has ended applies and stores nothing more, not even the time stamp
    // of its earlier pages: the store open now is the next user's.
    if (login.changed(error, "getSilentModeForAllConversations")) return;
    if (XQHttpRequest::isSuccessStatus(status)) {
      error.setErrorCode(XQError::EM_NO_ERROR, "");
      paging.beginPage();
      parserConversationsSilentMode(response, cursor, count, newTimeStamp, error, &paging.seen());
      if (error.mErrorCode == XQError::SERVER_DATA_ILLEGAL) break;
      // A remind type the store refused would never come again after a newer time stamp: the
      // stored one stays, so the next download asks for these changes again.
      if (error.mErrorCode == XQError::DATABASE_ERROR) return;
      // The URL just read must be recorded before the next one is looked up. A reply that repeats
      // its cursor then leads to a known URL and ends the loop.
      pagesRead.insert(url);
      paging.countEntries(count);
      const std::string next = buildUrl(base);
      // Another page needs a cursor, at least 100 entries and a URL not yet read: 100 entries with
      // a new cursor go on, 99 end the download whatever the cursor says.
      if (!cursor.empty() && count > 99 && pagesRead.count(next) == 0) {
        // A host that goes on answering full pages would hold this thread for ever: a full page
        // that brings no conversation not brought already, or more entries than a conversation
        // count (32 bits) can carry, ends the download as a page of the wrong shape.
        if (paging.pagesDoNotEnd()) {
          XQLog::error() << "getSilentModeForAllConversations: the pages do not end, cursor:" << cursor;
          error.setErrorCode(XQError::SERVER_DATA_ILLEGAL, "");
          break;
        }
        url = next;
        continue;
      }
      XQLog::info() << "notification/mute/type response:" << response;
      complete = true;
      break;
    }
    XQLog::error() << "getSilentModeForAllConversations error code:" << status << " description" << request.getErrorDesc()
                   << " response:" << response;
    // The codes differ from those of _pushConfigBaseRequest: here a 400 gives USER_NOT_FOUND and a
    // 404 gives SERVER_GET_RESTURL_FAILED, while there a 404 gives USER_NOT_FOUND.
    if (status == 400) {
      error.setErrorCode(XQError::USER_NOT_FOUND, "");
      break;
    }
    if (status == 401) {
      // Renewal is possible while no try has been spent. The URL and cursor are kept, so the page
      // that got the 401 is the one asked for again.
      if (budget == 2) {
        refresh = true;
        budget = 1;
        continue;
      }
      error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED, "");
      break;
    }
    if (status == 404) {
      error.setErrorCode(XQError::SERVER_GET_RESTURL_FAILED, "");
      break;
    }
    if (status == 429) {
      error.setErrorCode(XQError::EXCEED_SERVICE_LIMIT, "");
      break;
    }
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    // The first such failure leaves one try and goes on, the second leaves none and ends. Without
    // a backup host the first one is final, also for the first-time form, which would have gone to
    // the main host again.
    --budget;
    if (backup.empty() || budget <= 0) {
      error.setErrorCode(XQError::UPDATE_APNS_CONFIGS_FAILED, "");
      break;
    }
    // Only the later form moves to the backup host; the first-time form is built on the main
    // host again.
    base = syncTime.empty() ? mConfigManager->restBaseUrl(true, false) : backup;
    url = buildUrl(base);
  }
  // The order of the conditions matters: a stamp that was gained is stored even when a later page
  // failed, and complete decides just whether the counter may move. A refused row or an ended
  // login has returned before this point, leaving the old stamp.
  if (!newTimeStamp.empty() && mDatabase && mDatabase->saveSyncSilentModelLastTimeStamp(newTimeStamp) && complete) {
    uint64_t brought = mRemindRowsBroughtAgain.load();
    // Raises the counter to refusedBefore without lowering it: a failed exchange reloads brought
    // and the comparison runs again. If 5 rows were refused before the start and another call had
    // a sixth refused meanwhile, the counter reaches 5 of 6, and savePutTimeStamp still holds its
    // stamp back.
    while (brought < refusedBefore && !mRemindRowsBroughtAgain.compare_exchange_weak(brought, refusedBefore)) {
    }
  }
}

}  // namespace tenvik
