// Attributes of group members: one member's attributes written and several members' attributes
// read over REST, with their own error rule (an integer "error_code" in the reply), one token
// renewal after a 401 and one move to the backup REST host after server errors.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

constexpr char kMetadataPath[] = "/sdk/metadata/chatgroup/";

// Plain substring search, case-sensitive; it lets an error description be recognised by a phrase
// inside a longer sentence.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Adds the device resource as a query parameter. The separator is chosen by looking for '&' alone,
// so |url| must end in '?' or already hold an '&': "…/get?" becomes "…/get?resource=abc", and
// "…?a=1&b=2" becomes "…?a=1&b=2&resource=abc". With no config manager or an empty resource, |url|
// comes back unchanged.
std::string XQGroupManager::getUrlAppendMultiResource(const std::string& url) {
  const std::string resource = mConfigManager ? mConfigManager->deviceResource() : std::string();
  if (resource.empty()) return url;
  const std::string encoded = XQStringUtil::urlPathSegment(resource);
  return url + (url.find('&') != std::string::npos ? "&resource=" : "resource=") + encoded;
}

// Turns one reply into an error code and tells the caller's two-attempt loop what to do next.
// |result| is filled only on a 200. |retry| goes in as "this is already the repeat" and comes out
// true when another attempt is worthwhile. |url| goes in as the URL just asked and is replaced by
// a bare host base only in the default case, so the caller detects a host change by comparing it
// with its own copy.
int XQGroupManager::parserGeneralRESTResponse(long status, std::string& response, MemberAttributes& result,
                                              std::string& url, bool& retry) {
  XQJsonReader::Document document;
  if (status == 200) {
    if (!XQJsonReader::parse(response, document)) {
      XQLog::error() << "XQGroupManager::parserGeneralRESTResponse parser error errorCode:GENERAL_ERROR ";
      return XQError::GENERAL_ERROR;
    }
    // |data| points into |document|, so the document has to outlive the loops below.
    const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
    if (data == nullptr || !data->IsObject()) {
      XQLog::error() << "XQGroupManager::parserGeneralRESTResponse parser data error retCode: " << 200
                     << " response: " << response;
      return XQError::GENERAL_ERROR;
    }
    for (const auto& member : data->GetObject()) {
      // A member whose value is not an object is left out of the result, while one with an empty
      // object gets an entry with an empty map.
      if (!member.value.IsObject()) continue;
      std::unordered_map<std::string, std::string> attributes;
      for (const auto& attribute : member.value.GetObject()) {
        if (!attribute.value.IsString()) continue;
        // Name and value are built with explicit lengths, so an embedded zero character does not
        // cut them short. emplace keeps the first value if a name is repeated.
        attributes.emplace(std::string(attribute.name.GetString(), attribute.name.GetStringLength()),
                           std::string(attribute.value.GetString(), attribute.value.GetStringLength()));
      }
      result.emplace(std::string(member.name.GetString(), member.name.GetStringLength()), std::move(attributes));
    }
    return XQError::EM_NO_ERROR;
  }
  XQLog::error() << "XQGroupManager::parserGeneralRESTResponse retCode: " << status << " response: " << response;
  // The status is looked at only after the body has proved to be JSON with both "error_code" and
  // "error_description". A 401 or 500 carrying an HTML page therefore ends as GENERAL_ERROR, with
  // no token renewal and no change of host.
  if (!XQJsonReader::parse(response, document)) {
    XQLog::error() << "XQGroupManager::parserGeneralRESTResponse hasParserError errorCode: GENERAL_ERROR";
    return XQError::GENERAL_ERROR;
  }
  int64_t errorCode = 0;
  if (!XQJsonReader::getInt64(document.root(), "error_code", errorCode)) {
    XQLog::error() << "XQGroupManager::parserGeneralRESTResponse hasParserError no errorCode error: GENERAL_ERROR";
    return XQError::GENERAL_ERROR;
  }
  std::string description;
  if (!XQJsonReader::getString(document.root(), "error_description", description)) {
    XQLog::error() << "XQGroupManager::parserGeneralRESTResponse hasParserError no errorDesc error: GENERAL_ERROR";
    return XQError::GENERAL_ERROR;
  }
  // This test comes before the switch, so a refusal worded this way is final whatever the status:
  // a 401 with this text renews no token.
  if (contains(description, "you have no permission to do this")) return XQError::USER_PERMISSION_DENIED;
  switch (status) {
    case 400:
      if (errorCode == 60005) return XQError::GROUP_MEMBER_ATTRIBUTES_UPDATE_FAILED;
      if (errorCode == 60006) return XQError::GROUP_MEMBER_ATTRIBUTES_REACH_LIMIT;
      if (errorCode == 60007) return XQError::EXCEED_SERVICE_LIMIT;
      if (errorCode == 60009) return XQError::GROUP_MEMBER_ATTRIBUTES_KEY_REACH_LIMIT;
      if (errorCode == 600010) return XQError::GROUP_MEMBER_ATTRIBUTES_VALUE_REACH_LIMIT;
      return XQError::SERVER_UNKNOWN_ERROR;
    case 401:
      if (errorCode == 60001) return XQError::USER_PERMISSION_DENIED;
      // |retry| is already true when an earlier attempt asked for this one, so a second 401 ends
      // in an authentication failure instead of another renewal.
      if (retry) {
        retry = false;
        return XQError::USER_AUTHENTICATION_FAILED;
      }
      // The outcome of the renewal is not looked at here; the next attempt reads the token again
      // and its reply decides.
      if (mConfigManager) mConfigManager->restToken(true, nullptr);
      retry = true;
      // No error is only provisional: the caller's second attempt overwrites it.
      return XQError::EM_NO_ERROR;
    case 403:
      if (errorCode == 60002) return XQError::USER_PERMISSION_DENIED;
      if (errorCode == 60004) return XQError::SERVER_SERVING_DISABLED;
      return XQError::SERVER_UNKNOWN_ERROR;
    case 404:
      if (errorCode == 60003 || errorCode == 20004) return XQError::GROUP_NOT_JOINED;
      return XQError::SERVER_UNKNOWN_ERROR;
    case 503:
      // A busy server is neither asked again nor swapped for another host.
      return XQError::SERVER_BUSY;
    default:
      // Reached by every status not listed above, such as 500. An empty base means there is no
      // host to move to, and |retry| keeps its value. The error returned stands unless a second
      // attempt replaces it.
      url = mConfigManager ? mConfigManager->restBaseUrl(true, true) : std::string();
      if (!url.empty()) retry = true;
      return XQError::SERVER_UNKNOWN_ERROR;
  }
}

void XQGroupManager::setMemberAttributes(const std::string& groupId, const std::string& userId,
                                         const std::unordered_map<std::string, std::string>& attributes,
                                         XQError& error) {
  if (attributes.empty() || groupId.empty() || userId.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return;
  }
  // The path ends in '?' as getUrlAppendMultiResource needs, and is kept apart from the host so
  // that it can be joined to another one later.
  const std::string path = kMetadataPath + XQStringUtil::urlPathSegment(groupId) + "/user/" +
                           XQStringUtil::urlPathSegment(userId) + "?";
  std::string url = getUrlAppendMultiResource(
      (mConfigManager ? mConfigManager->restBaseUrl(true, false) : std::string()) + path);
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  rapidjson::StringBuffer buffer;
  {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    // The body has the form {"metaData":{"key":"value"}}, with one entry for each attribute.
    writer.Key("metaData");
    writer.StartObject();
    for (const auto& [key, value] : attributes) {
      writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    writer.EndObject();
  }
  const std::string body(buffer.GetString(), buffer.GetSize());
  Operation operation(XQReportEvent::GROUP_MEMBER_SET_META_DATA);
  bool retry = false;
  // Taken once before the loop, so both attempts are measured against the login that began the
  // call.
  const XQLoginUserCheck login(mConfigManager);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2 && !retry) break;
    XQVector<std::string> headers;
    // The token is read anew on each attempt, which is how a renewed one gets used. It is read
    // before the login check, so that a login change up to that point is noticed before the token
    // is sent.
    headers.push_back("Authorization:" + (mConfigManager ? mConfigManager->restToken(false) : std::string()));
    headers.push_back("Content-Type:application/json");
    // A second attempt after a token renewal that the next login overtook would write this
    // user's attributes under that login's token: nothing of a login that has ended is sent.
    if (login.changed(error, "XQGroupManager::setMemberAttributes")) break;
    // The timeout is given to each request separately, so a call that repeats can wait for it
    // twice.
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), mMemberAttributesTimeout);
    request.setBodyText(body);
    XQLog::debug() << "XQGroupManager::setMemberAttributes attributes body:" << body;
    std::string response;
    const long status = request.performWithMethod(response, "PUT");
    operation.report->requestCollectRestEvent("XQGroupManager::setMemberAttributes", attempt,
                                              request.httpTimeSpent(), static_cast<int>(status),
                                              request.getErrorDesc(), url, request.httpMethod());
    // The answer of a login that has ended renews no token of the next one.
    if (login.changed(error, "XQGroupManager::setMemberAttributes")) break;
    // For a write the status alone means success; the body of a 200 is not parsed.
    if (status == 200) {
      error.setErrorCode(XQError::EM_NO_ERROR, "");
      break;
    }
    XQLog::error() << "XQGroupManager::setMemberAttributes code:" << status << "  response: " << response;
    // The parser needs somewhere to put members, but it is called here only for statuses other
    // than 200, which leave it empty.
    MemberAttributes ignored;
    std::string base = url;
    error.setErrorCode(parserGeneralRESTResponse(status, response, ignored, base, retry), "");
    // After a move to the backup host the second attempt goes there; after a token renewal it
    // repeats the same URL.
    if (retry && base != url) url = getUrlAppendMultiResource(base + path);
  }
  operation.close(error);
}

XQGroupManager::MemberAttributes XQGroupManager::fetchMemberAttributes(const std::string& groupId,
                                                                       const std::vector<std::string>& userIds,
                                                                       const std::vector<std::string>& keys,
                                                                       XQError& error) {
  MemberAttributes result;
  if (userIds.empty() || groupId.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return result;
  }
  XQMap<std::string, XQAttributeValue> parameters;
  parameters["targets"] = XQAttributeValue(userIds);
  // With no |keys| the "properties" parameter is left out altogether instead of being sent empty.
  if (!keys.empty()) parameters["properties"] = XQAttributeValue(keys);
  const std::string path = kMetadataPath + XQStringUtil::urlPathSegment(groupId) + "/get?";
  std::string url = getUrlAppendMultiResource(
      (mConfigManager ? mConfigManager->restBaseUrl(true, false) : std::string()) + path);
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  Operation operation(XQReportEvent::GROUP_MEMBER_FETCH_META_DATA);
  bool retry = false;
  const XQLoginUserCheck login(mConfigManager);
  // Example: a 500 with a well-formed error body sets |retry| and a new base, |url| is rebuilt on
  // it, and attempt 2 goes there. A 400 leaves |retry| false, so the loop stops at attempt 2
  // before anything is sent.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2 && !retry) break;
    XQVector<std::string> headers;
    headers.push_back("Authorization:" + (mConfigManager ? mConfigManager->restToken(false) : std::string()));
    headers.push_back("Content-Type: application/json");
    if (login.changed(error, "XQGroupManager::fetchMemberAttributes")) break;
    XQHttpRequest request(url, headers, parameters, mMemberAttributesTimeout);
    std::string response;
    const long status = request.performWithMethod(response, "POST");
    operation.report->requestCollectRestEvent("XQGroupManager::fetchMemberAttributes", attempt,
                                              request.httpTimeSpent(), static_cast<int>(status),
                                              request.getErrorDesc(), url, request.httpMethod());
    // Neither read into the result nor renewing a token of the next login.
    if (login.changed(error, "XQGroupManager::fetchMemberAttributes")) break;
    std::string base = url;
    // Unlike the write, a 200 is parsed too: it fills |result|, or gives GENERAL_ERROR if "data"
    // is missing or not an object, and neither outcome asks for a repeat.
    error.setErrorCode(parserGeneralRESTResponse(status, response, result, base, retry), "");
    if (status != 200) {
      XQLog::error() << "XQGroupManager::fetchMemberAttributes response: " << response << " code:" << status;
    }
    if (retry && base != url) url = getUrlAppendMultiResource(base + path);
  }
  operation.close(error);
  // Empty after any failure, since only a well-formed 200 adds members; callers tell that from a
  // group without attributes by |error|.
  return result;
}

}  // namespace tenvik
