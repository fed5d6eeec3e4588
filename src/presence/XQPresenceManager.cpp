// Presence over REST (publish, subscribe, unsubscribe, the subscription list and current states)
// with the request's two attempts, the reading of presence records, and the presence
// notifications of the chat protocol.
#include "src/presence/XQPresenceManager.h"

#include "foundation/XQTimeUtil.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonWriter.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQLoginUserCheck.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

// The integer of the JSON number |value|, a fraction truncated; a number beyond the 64 bits a
// record holds is held at the nearer end of that range.
int64_t integerOf(const rapidjson::Value& value) {
  // An integer that fits 64 signed bits is returned exactly. 9223372036854775808 fits just the
  // unsigned form and is held at 9223372036854775807. What remains is read as a double, where 12.9
  // becomes 12 and -12.9 becomes -12. The value must be a number, which both callers check first.
  if (value.IsInt64()) return value.GetInt64();
  if (value.IsUint64()) return std::numeric_limits<int64_t>::max();
  const double number = std::trunc(value.GetDouble());
  if (std::isnan(number)) return 0;
  // 2^63, exact in a double: the first number past the range.
  constexpr double kPastRange = 9223372036854775808.0;
  // Casting a double outside the range is undefined, so both ends are tested before the cast. The
  // lower test is strict because -2^63 itself still fits.
  if (number >= kPastRange) return std::numeric_limits<int64_t>::max();
  if (number < -kPastRange) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

// Replaces |presences| by the presence records of the array |value|; elements without a string
// "uid" and a number "last_time" are skipped.
void parsePresences(const rapidjson::Value& value, std::vector<std::shared_ptr<XQPresence>>& presences) {
  // Cleared before the checks, so a value that is not an array leaves the caller with an empty
  // list and not with earlier records.
  presences.clear();
  if (!value.IsArray()) {
    XQLog::error() << "Parse presence error:presences not an array";
    return;
  }
  for (const auto& element : value.GetArray()) {
    std::string uid;
    const rapidjson::Value* lastTime = XQJsonReader::member(element, "last_time");
    // A record lacking either of these is dropped and the walk goes on with the next. Status,
    // expiry and text are optional: without them the presence keeps the empty or zero values it
    // was built with.
    if (!XQJsonReader::getString(element, "uid", uid) || !lastTime || !lastTime->IsNumber()) continue;
    auto presence = std::make_shared<XQPresence>(uid);
    const rapidjson::Value* status = XQJsonReader::member(element, "status");
    if (status && status->IsObject()) {
      std::map<std::string, int> statusList;
      for (const auto& member : status->GetObject()) {
        // Status numbers are expected as strings: {"linux":"1"} gives the device linux the status
        // 1, while {"linux":1} is passed over. A device named twice keeps its first value, because
        // emplace does not replace.
        if (!member.value.IsString()) continue;
        statusList.emplace(XQJsonReader::text(member.name),
                           static_cast<int>(XQStringUtil::convertFromString<long>(XQJsonReader::text(member.value))));
      }
      presence->setStatusList(statusList);
    }
    const rapidjson::Value* expiry = XQJsonReader::member(element, "expiry");
    if (expiry && expiry->IsNumber()) presence->setExpiry(integerOf(*expiry));
    presence->setLastTime(integerOf(*lastTime));
    std::string ext;
    if (XQJsonReader::getString(element, "ext", ext)) presence->setExt(ext);
    presences.push_back(presence);
  }
}

// The JSON array of |users|, compact.
std::string jsonArray(const std::vector<std::string>& users) {
  // The users amy and bob give ["amy","bob"]. This bare list is the body of the unsubscribe
  // request, whereas subscribing sends its users under a field name.
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartArray();
  for (const std::string& user : users) writeJsonString(writer, user);
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Writes the failure line of a presence request and returns true when |code| is not 0.
bool failed(int code, const std::string& path) {
  if (code == 0) return false;
  XQLog::error() << "requestPresenceFromServer " << path << " error! code:" << code;
  return true;
}

// Reads the "result" text check of publish and unsubscribe: a JSON object reply sets |failure|
// unless its "result" is "ok"; any other reply leaves |code| alone.
void readResultOk(const std::string& response, int failure, int& code) {
  XQJsonReader::Document document;
  // This runs after a request that left |code| at 0, so an answer that is not a JSON object counts
  // as success. {"result":"ok"} keeps the 0, while {} or any other text in "result" gives
  // |failure|.
  if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) return;
  std::string result;
  code = XQJsonReader::getString(document.root(), "result", result) && result == "ok" ? 0 : failure;
}

}  // namespace

// Registers this object with the chat client as a plain pointer, which is why the destructor has
// to take it out again. Without a session manager or chat client nothing is registered here, and
// the REST operations then depend on loggedIn alone.
XQPresenceManager::XQPresenceManager(std::shared_ptr<XQConfigManager> configManager,
                                     std::shared_ptr<XQSessionManager> sessionManager)
    : mConfigManager(std::move(configManager)), mSessionManager(std::move(sessionManager)) {
  if (mSessionManager && mSessionManager->chatClient()) mSessionManager->chatClient()->addPresenceEventHandler(this);
}

// The listeners go first: an event that comes in before the handler is removed then finds the list
// empty and queues no callback.
XQPresenceManager::~XQPresenceManager() {
  clearListeners();
  if (mSessionManager && mSessionManager->chatClient()) {
    mSessionManager->chatClient()->removePresenceEventHandler(this);
  }
}

// False without a session manager, so the operations can use this one test before they touch the
// session or the configuration.
bool XQPresenceManager::loggedIn() const { return mSessionManager && mSessionManager->loginState() == 2; }

// The start of the path of all five operations. It reads the configuration without a null check,
// so a config manager must have been given; the operations call it after their login test.
std::string XQPresenceManager::userPath() const {
  return "/users/" + XQStringUtil::urlPathSegment(mConfigManager->userName());
}

// ---- listeners -------------------------------------------------------------------------------------

void XQPresenceManager::addListener(XQPresenceManagerListener* listener) {
  // The manager keeps the bare pointer and does not own it, so a listener must be removed before
  // it is destroyed. Null is ignored.
  if (listener) mListeners.insert(listener);
}

void XQPresenceManager::removeListener(XQPresenceManagerListener* listener) {
  if (listener) mListeners.erase(listener);
}

void XQPresenceManager::clearListeners() { mListeners.clear(); }

// ---- the request -----------------------------------------------------------------------------------

void XQPresenceManager::performRequest(int& code, std::string& path, const XQMap<std::string, XQAttributeValue>& body,
                                       const std::string& method, std::shared_ptr<XQRequestReport>& report,
                                       const std::string& eventName,
                                       const std::function<void(std::string&)>& onResponse,
                                       const std::string& bodyText) {
  // Made before the token and the address are read, so that a change of login from here on is
  // noticed by the checks around each attempt.
  const XQLoginUserCheck login(mConfigManager);
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + mConfigManager->restToken(false, nullptr));
  headers.push_back("Content-Type: application/json");
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  std::string response;
  // At most two requests are sent. A branch that ends with continue allows the second one, after
  // changing the address or the token where needed; a branch that ends with break settles the
  // result. The checks for a changed login stand before and after the sending, and their code
  // replaces whatever the server answered.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    response.clear();
    code = 0;
    // A second attempt after a token renewal that the next login overtook is not sent.
    XQError ended;
    if (login.changed(ended, eventName)) {
      code = ended.mErrorCode;
      break;
    }
    XQHttpRequest request(url, headers, body, mRequestTimeoutSeconds);
    if (!bodyText.empty()) request.setBodyText(bodyText);
    const long result = request.performWithMethod(response, method);
    XQLog::debug() << path << " ret:" << result << " response: " << response;
    // Reported once per attempt, before the result is judged, so a first attempt that failed and
    // was repeated shows up too.
    report->requestCollectRestEvent(eventName, attempt, request.httpTimeSpent(), static_cast<int>(result),
                                    request.getErrorDesc(), url, request.httpMethod());
    // The answer of a login that has ended is not read.
    if (login.changed(ended, eventName)) {
      code = ended.mErrorCode;
      break;
    }
    const bool last = attempt == 2;
    if (result >= 200 && result <= 299) {
      code = 0;
      break;
    }
    // These results are tried again with the same address and headers. On the second attempt the
    // code is set first, and continue then leaves the loop because its count is used up.
    if (result == -3 || result == -6 || result == 504) {
      if (last) code = XQError::SERVER_NOT_REACHABLE;
      continue;
    }
    if (result == -5) {
      // The backup address is asked for after the first attempt only. If there is one, the same
      // path is put behind it for the second attempt; an empty one ends the request, as does this
      // result on the second attempt.
      const std::string backup = last ? std::string() : mConfigManager->restBaseUrl(true, true);
      if (backup.empty()) {
        code = XQError::SERVER_NOT_REACHABLE;
        break;
      }
      url = backup + path;
      continue;
    }
    if (result == 400) {
      // Two causes share the status 400, and only the server's text tells them apart. An answer
      // that cannot be parsed, or has no such text in "result", is reported as the length error.
      XQJsonReader::Document document;
      std::string text;
      const bool self = XQJsonReader::parse(response, document) &&
                        XQJsonReader::getString(document.root(), "result", text) &&
                        text.find("you can't sub yourself") != std::string::npos;
      code = self ? XQError::PRESENCE_CANNOT_SUBSCRIBE_YOURSELF : XQError::PRESENCE_PARAM_LENGTH_EXCEED;
      break;
    }
    if (result == 401) {
      if (last) {
        code = XQError::USER_AUTHENTICATION_FAILED;
        break;
      }
      // The headers were built once, before the loop, so they are handed to the renewal for the
      // second attempt to go out with the new token. A 401 on that attempt is final.
      mConfigManager->resetRestToken(headers, report);
      continue;
    }
    if (result == 403) {
      code = XQError::SERVER_UNKNOWN_ERROR;
      break;
    }
    if (result == 404) {
      code = XQError::USER_NOT_FOUND;
      break;
    }
    // Any other status, such as 500, ends the request at once without a second attempt.
    code = XQError::GENERAL_ERROR;
    break;
  }
  // Called once after the loop, for failures as well, with the last attempt's response. The
  // callback therefore has to look at |code| before it reads the text.
  if (onResponse) onResponse(response);
}

std::shared_ptr<XQError> XQPresenceManager::run(XQReportEvent::OperationType type, std::string path,
                                                const XQMap<std::string, XQAttributeValue>& body,
                                                const std::string& method, const std::string& eventName,
                                                const std::function<void(int&, std::string&)>& onResponse,
                                                const std::string& bodyText) {
  // Shared course of the operations: it sends the request, lets |onResponse| read a successful
  // answer, and reports the outcome. It returns after the request has ended, so the callbacks may
  // hold references to the caller's variables.
  auto report = std::make_shared<XQRequestReport>(type);
  const auto start = Clock::now();
  int code = 0;
  performRequest(code, path, body, method, report, eventName,
                 [&](std::string& response) {
                   // A failed request keeps its code and its answer is not read, so the caller's
                   // output lists stay as they were.
                   if (failed(code, path)) return;
                   onResponse(code, response);
                 },
                 bodyText);
  // Built only now because |onResponse| may have turned a successful request into an error, for
  // example when the answer is not JSON. The pointer is never null; success is an error object
  // with code 0. The reported time covers both attempts and the reading of the answer.
  auto error = std::make_shared<XQError>(code, "");
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error->mErrorCode, error->mDescription);
  return error;
}

// ---- the operations ----------------------------------------------------------------------------------

std::shared_ptr<XQError> XQPresenceManager::publishPresence(const int& status, const std::string& ext) {
  if (!loggedIn()) return std::make_shared<XQError>(XQError::USER_NOT_LOGIN, "");
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("ext", XQAttributeValue(ext));
  // For user amy, device linux1 and status 1 the path is /users/amy/presence/linux1/1. The status
  // travels in the path, and just the free text goes into the body.
  const std::string path = userPath() + "/presence/" + XQStringUtil::urlPathSegment(mConfigManager->deviceResource()) +
                           "/" + std::to_string(status);
  return run(XQReportEvent::ROSTER_PRESENCE_PUBLIC, path, body, "POST", "Rest_PublicPresence",
             [](int& code, std::string& response) { readResultOk(response, XQError::SERVER_UNKNOWN_ERROR, code); });
}

std::shared_ptr<XQError> XQPresenceManager::subscribePresences(const std::vector<std::string>& users,
                                                               std::vector<std::shared_ptr<XQPresence>>& presences,
                                                               long long expiry) {
  // Tested before the login, so an empty list gives GENERAL_ERROR even when no one is logged in.
  if (users.empty()) return std::make_shared<XQError>(XQError::GENERAL_ERROR, "presence param is nil");
  if (!loggedIn()) return std::make_shared<XQError>(XQError::USER_NOT_LOGIN, "");
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("usernames", XQAttributeValue(users));
  // Written whole: narrowed to 32 bits a long expiry would reach the server as a negative one.
  const std::string path = userPath() + "/presence/" + std::to_string(expiry);
  return run(XQReportEvent::ROSTER_PRESENCE_SUBSCRIBE, path, body, "POST", "Rest_subscribePresence",
             [&](int& code, std::string& response) {
               XQJsonReader::Document document;
               if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) {
                 code = XQError::GENERAL_ERROR;
                 return;
               }
               // An object without "result" is still a success and leaves |presences| unchanged.
               // If "result" is there but is no array, |presences| is emptied and the code stays
               // 0.
               if (const rapidjson::Value* result = XQJsonReader::member(document.root(), "result")) {
                 parsePresences(*result, presences);
               }
             });
}

std::shared_ptr<XQError> XQPresenceManager::unsubscribePresences(const std::vector<std::string>& users) {
  if (users.empty()) return std::make_shared<XQError>(XQError::GENERAL_ERROR, "presence param is nil");
  if (!loggedIn()) return std::make_shared<XQError>(XQError::USER_NOT_LOGIN, "");
  // The body map stays empty and the users go in as ready-made text, which performRequest sets on
  // the request because it is not empty.
  return run(XQReportEvent::ROSTER_PRESENCE_UNSUBSCRIBE, userPath() + "/presence", XQMap<std::string, XQAttributeValue>(), "DELETE",
             "Rest_unsubscribePresence",
             [](int& code, std::string& response) { readResultOk(response, XQError::GENERAL_ERROR, code); },
             jsonArray(users));
}

std::shared_ptr<XQError> XQPresenceManager::fetchSubscribedMembers(std::vector<std::string>& members,
                                                                   unsigned pageNumber, unsigned pageSize) {
  if (!loggedIn()) return std::make_shared<XQError>(XQError::USER_NOT_LOGIN, "");
  // Page 1 with 20 entries ends in /presence/sublist?pageNum=1&pageSize=20. Both numbers are
  // passed on unchecked.
  const std::string path = userPath() + "/presence/sublist?pageNum=" + std::to_string(pageNumber) +
                           "&pageSize=" + std::to_string(pageSize);
  return run(XQReportEvent::ROSTER_PRESENCE_FETCHSUBSCRIBED, path, XQMap<std::string, XQAttributeValue>(), "GET", "Rest_FetchSubscribedMembers",
             [&](int& code, std::string& response) {
               XQJsonReader::Document document;
               if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) {
                 code = XQError::GENERAL_ERROR;
                 return;
               }
               const rapidjson::Value* result = XQJsonReader::member(document.root(), "result");
               const rapidjson::Value* list =
                   result && result->IsObject() ? XQJsonReader::member(*result, "sublist") : nullptr;
               // A missing list counts as a page without members, not as an error. Names are
               // appended to |members| without clearing it, so a caller can collect several pages
               // in one vector, and has to empty it before starting over.
               if (!list || !list->IsArray()) return;
               for (const auto& element : list->GetArray()) {
                 std::string uid;
                 if (XQJsonReader::getString(element, "uid", uid)) members.push_back(uid);
               }
             });
}

std::shared_ptr<XQError> XQPresenceManager::fetchPresenceStatus(const std::vector<std::string>& users,
                                                                std::vector<std::shared_ptr<XQPresence>>& presences) {
  if (users.empty()) return std::make_shared<XQError>(XQError::GENERAL_ERROR, "presence param is nil");
  if (!loggedIn()) return std::make_shared<XQError>(XQError::USER_NOT_LOGIN, "");
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("usernames", XQAttributeValue(users));
  // The path is the one unsubscribing uses; the method, POST here and DELETE there, tells the
  // server which is meant. The answer is read as for subscribing.
  return run(XQReportEvent::ROSTER_PRESENCE_FETCHSTATUS, userPath() + "/presence", body, "POST",
             "Rest_FetchPresenceStatus", [&](int& code, std::string& response) {
               XQJsonReader::Document document;
               if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) {
                 code = XQError::GENERAL_ERROR;
                 return;
               }
               if (const rapidjson::Value* result = XQJsonReader::member(document.root(), "result")) {
                 parsePresences(*result, presences);
               }
             });
}

// ---- notifications ----------------------------------------------------------------------------------

void XQPresenceManager::onReceivePresence(const std::string& payload) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(payload, document) || !document.root().IsObject()) {
    XQLog::error() << "Parse presence error:presence not an object";
    return;
  }
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (!data || !data->IsObject()) {
    XQLog::error() << "Parse presence error:presence has no data";
    return;
  }
  std::string event;
  if (!XQJsonReader::getString(*data, "event", event)) {
    XQLog::error() << "Parse presence error:presence has no event";
    return;
  }
  const rapidjson::Value* values = XQJsonReader::member(*data, "values");
  // Other events are passed over without a log line, since they are well formed but carry nothing
  // for the listeners. An update is expected as {"data":{"event":"update","values":[...]}}, with
  // the presence records in the array.
  if (event != "update" || !values) return;
  std::vector<std::shared_ptr<XQPresence>> presences;
  parsePresences(*values, presences);
  // When no record could be used, the listeners are not called with an empty list.
  if (!presences.empty()) callbackPresenceStatusUpdated(presences);
}

void XQPresenceManager::callbackPresenceStatusUpdated(const std::vector<std::shared_ptr<XQPresence>>& presences) {
  // With no listener at this moment nothing is queued, so one added later does not receive this
  // update.
  if (!mSessionManager || mListeners.empty()) return;
  const std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread = mSessionManager->callbackThread();
  if (!thread) return;
  // The task holds its own copy of the vector, and its shared pointers keep the records alive
  // after this call returns. It holds the manager itself as a plain pointer.
  std::function<void()> task = [this, presences] {
    mListeners.runLocked([&] {
      // A listener removed by another one during the walk is not called any more.
      for (XQPresenceManagerListener* listener : mListeners.copy()) {
        // The walk goes over a copy, so a listener may add or remove others while it is called;
        // one added during the walk gets its first call with the next update.
        if (mListeners.contains(listener)) listener->onPresenceUpdated(presences);
      }
    });
  };
  // Dropped when it runs after the login it came with: the listeners are the next user's.
  thread->executeTask(mSessionManager->forThisLogin(std::move(task), "presence update"));
}

}  // namespace tenvik
