// Room attributes over REST: set, read and remove, each at most two attempts, with the per-key
// failures of the server turned into error codes.
#include <chrono>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/chatroom/XQChatroomJsonReader.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/session/XQSessionLoginStateInterface.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

// The JSON text of an object with "keys": |keys|, or of an empty object without keys.
std::string keysBody(const std::vector<std::string>& keys) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  if (!keys.empty()) {
    writer.Key("keys");
    writer.StartArray();
    // The size goes with the key, so a key holding a null byte is not cut short, and the writer
    // escapes that byte, which keeps the text of GetString whole. Keys a and b give
    // {"keys":["a","b"]}; no keys give {}.
    for (const auto& key : keys) writer.String(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    writer.EndArray();
  }
  writer.EndObject();
  return buffer.GetString();
}

}  // namespace

// One room-attribute request and how its attempts go.
struct XQChatroomManager::AttributeCall {
  std::string method;
  std::string path;  // after the base URL, query included
  std::string body;  // JSON text
  // Has no default, so a caller must assign it before runAttributeCall, which builds the request
  // report from it.
  XQReportEvent::OperationType reportType;
  std::string eventName;
  // Lets a failed first attempt be followed by a second one even when no token was renewed.
  bool retryAfterAnyFailure = false;
  // A fetch returns the reply's "data" object as text and keeps failure codes out of |error| until
  // the loop is over; the other calls return the per-key result of parserKeyValues and set |error|
  // after each failed attempt.
  bool isFetch = false;
};

// The "?" is written even without a device resource, and the resource follows as a further
// parameter: "/p" with resource "r" becomes "/p?&resource=r". |path| must therefore carry no query
// of its own.
std::string XQChatroomManager::getUrlAppendMultiResource(const std::string& path) {
  std::string url = path + "?";
  const std::string resource = mConfigManager->deviceResource();
  if (!resource.empty()) url += "&resource=" + XQStringUtil::urlEncode(resource);
  return url;
}

// Turns a failed reply into an error code and tells the caller through |retry| whether to send
// again. On entry |retry| says that the attempt before this one renewed the token; on return it is
// true only after a new renewal. EM_NO_ERROR then means "undecided", not success, and
// runAttributeCall must not let it stand as the final result.
int XQChatroomManager::processGeneralRESTResponseError(long status, const std::string& reply, bool& retry,
                                                       std::string& baseUrl) {
  (void)baseUrl;
  const bool askedBefore = retry;
  retry = false;
  XQJsonReader::Document document;
  // The status counts only when the reply is a JSON object with both members. A 401 with a
  // plain-text body thus ends as SERVER_UNKNOWN_ERROR and renews no token.
  if (!XQJsonReader::parse(reply, document) || !document.root().IsObject() ||
      !XQJsonReader::member(document.root(), "error") || !XQJsonReader::member(document.root(), "error_code")) {
    return XQError::SERVER_UNKNOWN_ERROR;
  }
  switch (status) {
    case 400: {
      const rapidjson::Value& value = *XQJsonReader::member(document.root(), "error_code");
      // A code that is not an integer counts as 0 and falls through to SERVER_UNKNOWN_ERROR; the
      // text "60010" is not taken for the number 60010.
      const long long code = value.IsInt64() ? value.GetInt64() : 0;
      if (code == 60010) return XQError::CHATROOM_PERMISSION_DENIED;
      if (code == 60011) return XQError::CHATROOM_NOT_JOINED;
      if (code == 60012) return XQError::INVALID_PARAM_EXCEEDS_MAXIMUM;
      return XQError::SERVER_UNKNOWN_ERROR;
    }
    case 401:
      // A 401 straight after a renewal means the new token was refused too, so renewing again
      // would gain nothing.
      if (askedBefore) return XQError::USER_AUTHENTICATION_FAILED;
      mConfigManager->restToken(true, nullptr);
      retry = true;
      return XQError::EM_NO_ERROR;
    case 404:
      return XQError::CHATROOM_NOT_EXIST;
    case 503:
      return XQError::SERVER_BUSY;
    default:
      return XQError::SERVER_UNKNOWN_ERROR;
  }
}

// Sends |call| at most twice, without a pause between the attempts, and blocks until it is done.
// The login is checked before and after each request, so a login change ends the call with an
// empty result.
std::string XQChatroomManager::runAttributeCall(AttributeCall& call, XQError& error) {
  long timeout;
  {
    // The timeout is copied under the lock so that the mutex is not held during the blocking
    // request.
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    timeout = mTimeouts.attributeRequest;
  }
  auto report = std::make_shared<XQRequestReport>(call.reportType);
  const auto start = Clock::now();
  std::string baseUrl = mConfigManager->restBaseUrl(true, false);
  // An answer that comes after the login ended is the ended login's: no second attempt goes out
  // under the next login's token, and nothing of the answer is handed back.
  const XQLoginUserCheck login(mConfigManager);
  std::string result;
  bool retry = false;
  bool answered = false;
  int lastCode = XQError::SERVER_UNKNOWN_ERROR;
  for (int attempt = 0; attempt < 2; ++attempt) {
    XQVector<std::string> headers;
    // Read anew for each attempt, because the second one must carry the token that a 401 has just
    // renewed.
    headers.push_back("Authorization:" + mConfigManager->restToken(false, report));
    headers.push_back("Content-Type:application/json");
    // Asked after the token is read: a token of the next login is always caught.
    if (login.changed(error, call.eventName)) return std::string();
    const std::string url = baseUrl + call.path;
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), timeout);
    request.setBodyText(call.body);
    std::string reply;
    const long status = request.performWithMethod(reply, call.method);
    report->requestCollectRestEvent(call.eventName, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, call.method);
    if (login.changed(error, call.eventName)) return std::string();
    if (XQHttpRequest::isSuccessStatus(status)) {
      answered = true;
      if (!call.isFetch) {
        // A success status can still hide failures of single keys; the parser puts them into
        // |error|, and its text is returned even then. No second attempt follows, since the
        // request itself was answered.
        result = parserKeyValues(reply, error);
        if (error.mErrorCode != XQError::EM_NO_ERROR) XQLog::error() << call.eventName << " reply: " << reply;
        lastCode = error.mErrorCode;
        break;
      }
      XQJsonReader::Document document;
      const rapidjson::Value* data = nullptr;
      if (XQJsonReader::parse(reply, document) && document.root().IsObject()) {
        data = XQJsonReader::member(document.root(), "data");
      }
      if (!data) {
        // A success without data: the report is left open.
        error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
        return std::string();
      }
      if (data->IsObject()) {
        result = XQJsonReader::write(*data);
        lastCode = XQError::EM_NO_ERROR;
      } else {
        // Whatever an earlier attempt left (a 401 that renewed the token leaves 0), a reply
        // without attributes to return is a failure.
        XQLog::error() << call.eventName << " data is not an object: " << reply;
        lastCode = XQError::SERVER_UNKNOWN_ERROR;
      }
      break;
    }
    const bool firstAttempt = attempt == 0;
    lastCode = processGeneralRESTResponseError(status, reply, retry, baseUrl);
    if (!call.isFetch) error.setErrorCode(lastCode);
    // A PUT answered with 503 stops here after one request with SERVER_BUSY; a DELETE answered the
    // same way goes round once more.
    if (!(retry || (call.retryAfterAnyFailure && firstAttempt))) break;
    // Carries the renewal over to the second attempt only. Example: a DELETE gets 503, then 401.
    // The second reply finds |retry| false, renews the token and yields EM_NO_ERROR; the loop is
    // over, and the check below turns that into an authentication failure.
    retry = retry && firstAttempt;
  }
  // A token renewed on the last attempt leaves no answer: the call failed to authenticate.
  if (!answered && lastCode == XQError::EM_NO_ERROR) {
    lastCode = XQError::USER_AUTHENTICATION_FAILED;
    if (!call.isFetch) error.setErrorCode(lastCode);
  }
  if (call.isFetch) {
    error.setErrorCode(lastCode);
    // |result| is still empty here, as a fetch fills it only together with EM_NO_ERROR. A failed
    // set or remove does go on to the operation report below.
    if (lastCode != XQError::EM_NO_ERROR) return result;
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return result;
}

std::string XQChatroomManager::addChatRoomMetaData(const std::string& roomId, std::string body, XQError& error,
                                                   bool forced) {
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return std::string();
  }
  // Only emptiness is checked; the text is sent as it is, without being parsed here.
  if (body.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM);
    return std::string();
  }
  AttributeCall call;
  call.method = "PUT";
  call.path = getUrlAppendMultiResource("/metadata/chatroom/" + XQStringUtil::urlPathSegment(roomId) + "/user/" +
                                        XQStringUtil::urlPathSegment(currentUser()) + (forced ? "/forced" : ""));
  call.body = std::move(body);
  call.reportType = XQReportEvent::CHATROOM_SET_META_DATA;
  call.eventName = "XQChatroomManager::addChatRoomMetaData::";
  return runAttributeCall(call, error);
}

std::string XQChatroomManager::fetchChatRoomMetaFromSever(const std::string& roomId, std::vector<std::string> keys,
                                                          XQError& error) {
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return std::string();
  }
  AttributeCall call;
  call.method = "POST";
  call.path = getUrlAppendMultiResource("/metadata/chatroom/" + XQStringUtil::urlPathSegment(roomId));
  // An empty key list is valid for a fetch and sends {}, which asks for all attributes.
  call.body = keysBody(keys);
  call.reportType = XQReportEvent::CHATROOM_FETCH_META_DATA;
  call.eventName = "XQChatroomManager::fetchChatRoomMetaFromSever";
  call.isFetch = true;
  return runAttributeCall(call, error);
}

std::string XQChatroomManager::removeChatRoomMetaFromSever(const std::string& roomId, std::vector<std::string> keys,
                                                           XQError& error, bool forced) {
  if (mSessionManager->loginState() != XQSessionLoginStateInterface::LOGGED_IN) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return std::string();
  }
  // Unlike in a fetch, an empty list is refused before a request is made, so a DELETE does not go
  // out with the body {}.
  if (keys.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM);
    return std::string();
  }
  AttributeCall call;
  call.method = "DELETE";
  call.path = getUrlAppendMultiResource("/metadata/chatroom/" + XQStringUtil::urlPathSegment(roomId) + "/user/" +
                                        XQStringUtil::urlPathSegment(currentUser()) + (forced ? "/forced" : ""));
  call.body = keysBody(keys);
  call.reportType = XQReportEvent::CHATROOM_DELETE_META_DATA;
  call.eventName = "XQChatroomManager::removeChatRoomMetaFromSever";
  // Of the three calls only this one repeats after failures other than a renewed token.
  call.retryAfterAnyFailure = true;
  return runAttributeCall(call, error);
}

std::string XQChatroomManager::parserKeyValues(std::string reply, XQError& error) {
  return XQChatroomJsonReader::attributeKeyValues(reply, error);
}

std::string XQChatroomManager::mapRoomAttributesFailureErrorDescToCode(const rapidjson::Value& errorKeys,
                                                                       unsigned int count, XQError& error) {
  return XQChatroomJsonReader::attributeFailureCodes(errorKeys, count, error);
}

}  // namespace tenvik
