// The user-attribute REST calls: the form text of an update, the two attempts of each call with a
// fresh token after a 401 and the backup host after other failures, and the reading of the reply.
#include "src/user/XQUserInfoManager.h"

#include "foundation/XQTimeUtil.h"

#include <chrono>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQDNSManager.h"
#include "src/config/XQLoginUserCheck.h"

namespace tenvik {
namespace {

constexpr char kUserPath[] = "/metadata/user/";
constexpr char kFetchPath[] = "/metadata/user/get";
constexpr char kAuthorization[] = "Authorization:";

using Clock = std::chrono::steady_clock;

// The form text of one number member: its integer value, or the JSON text of a number that is
// not an integer.
std::string numberText(const rapidjson::Value& value) {
  if (value.IsInt64()) return std::to_string(value.GetInt64());
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  return XQJsonReader::write(value);
}

// The code of a 2xx reply |response|; |result| gets the "data" object's text on code 0.
int codeOfReply(const std::string& response, std::string& result) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return XQError::GENERAL_ERROR;
  const rapidjson::Value* error = XQJsonReader::member(document.root(), "error");
  if (error && error->IsInt()) {
    // A negative code cannot be carried by the error value and would read as success.
    return error->GetInt() >= 0 ? error->GetInt() : static_cast<int>(XQError::GENERAL_ERROR);
  }
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (data && data->IsObject()) {
    result = XQJsonReader::write(*data);
    return XQError::EM_NO_ERROR;
  }
  return XQError::GENERAL_ERROR;
}

}  // namespace

XQUserInfoManager::XQUserInfoManager(std::shared_ptr<XQConfigManager> configManager)
    : mConfigManager(std::move(configManager)) {}

std::string XQUserInfoManager::formText(const std::string& userInfo) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(userInfo, document) || !document.root().IsObject()) return std::string();
  std::string form;
  bool first = true;
  for (const auto& member : document.root().GetObject()) {
    std::string value;
    if (member.value.IsString()) {
      value = XQDNSManager::url_encode(XQJsonReader::text(member.value));
    } else if (member.value.IsNumber()) {
      value = numberText(member.value);
    } else {
      // null, true, false, objects and arrays have no form value.
      continue;
    }
    if (!first) form += "&";
    first = false;
    form += XQJsonReader::text(member.name) + "=" + value + " ";
  }
  return form;
}

void XQUserInfoManager::updateOwnUserInfo(const std::string& userInfo, std::string& result, XQError& error) {
  if (userInfo.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return;
  }
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const XQLoginUserCheck login(mConfigManager);
  Call call;
  call.path = kUserPath + XQStringUtil::urlPathSegment(mConfigManager->userName());
  call.method = "PUT";
  call.eventName = "Rest_UpdateUserInfo";
  call.bodyText = formText(userInfo);
  XQVector<std::string> headers;
  headers.push_back("Content-Type:application/x-www-form-urlencoded;charset=utf-8");
  headers.push_back(kAuthorization + mConfigManager->restToken(false, nullptr));

  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_UPDATE_USERINFO);
  const auto start = Clock::now();
  error.setErrorCode(run(call, login, headers, result, report), "");
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

void XQUserInfoManager::fetchUsersPropertyByType(const std::vector<std::string>& userIds,
                                                 const std::vector<std::string>& properties, std::string& result,
                                                 XQError& error) {
  if (userIds.empty() || properties.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return;
  }
  const XQLoginUserCheck login(mConfigManager);
  XQVector<std::string> headers;
  headers.push_back(kAuthorization + mConfigManager->restToken(false, nullptr));
  headers.push_back("Content-Type: application/json");
  Call call;
  call.path = kFetchPath;
  call.method = "POST";
  call.eventName = "Rest_FetchUserInfo";
  call.isFetch = true;
  call.body.insert_or_assign("targets", XQAttributeValue(userIds));
  call.body.insert_or_assign("properties", XQAttributeValue(properties));
  error.setErrorCode(XQError::EM_NO_ERROR, "");

  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_USERINFO);
  const auto start = Clock::now();
  error.setErrorCode(run(call, login, headers, result, report), "");
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

int XQUserInfoManager::run(const Call& call, const XQLoginUserCheck& login, XQVector<std::string>& headers,
                           std::string& result, const std::shared_ptr<XQRequestReport>& report) {
  std::string url = mConfigManager->restBaseUrl(true, false) + call.path;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A second attempt after a token renewal that the next login overtook would write or read
    // under that login's token: nothing of a login that has ended is sent.
    XQError ended;
    if (login.changed(ended, call.eventName)) return ended.mErrorCode;
    XQHttpRequest request(url, headers, call.body, mRequestTimeoutSeconds);
    if (!call.bodyText.empty()) request.setBodyText(call.bodyText);
    std::string response;
    const long status = request.performWithMethod(response, call.method);
    if (call.isFetch) {
      XQLog::error() << "fetchOwnInfo response: " << response << " code:" << status;
    } else {
      XQLog::error() << "updateOwnUserInfo code:" << status << "  response: " << response;
    }
    report->requestCollectRestEvent(call.eventName, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, request.httpMethod());
    // The answer of a login that has ended is not read: its attributes are not the present user's.
    if (login.changed(ended, call.eventName)) return ended.mErrorCode;

    if (status >= 200 && status <= 299) return codeOfReply(response, result);
    if (status == 401) {
      if (attempt == 2) return XQError::USER_AUTHENTICATION_FAILED;
      mConfigManager->resetRestToken(headers, report);
      continue;
    }
    if (status == 404) return XQError::USER_NOT_FOUND;
    if (status == 429) return XQError::EXCEED_SERVICE_LIMIT;
    if (status == 400 && call.isFetch) return XQError::USER_COUNT_EXCEED;
    if (status == 403 && !call.isFetch) return XQError::USER_INFO_DATALENGTH_EXCEED;

    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty() || attempt == 2) return XQError::SERVER_NOT_REACHABLE;
    url = backup + call.path;
  }
  return XQError::SERVER_NOT_REACHABLE;
}

}  // namespace tenvik
