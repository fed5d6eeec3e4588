// The older group REST interface of the per-group operations object: the group details with its
// member list, the block list and adding to the block list. Defined with the core because the
// requests go through its configuration manager (REST hosts and token).
#include <functional>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/message/XQGroupPrivate.h"

namespace tenvik {

// Sends one REST request, at most twice, and returns an error code. A 2xx response goes to the
// reader, whose code becomes the result. A renewed token and, for block list requests, a -5 or -6
// status lead to the second attempt; they share the two attempts, so a 401 after a -5 is final.
int XQGroupPrivate::olderRestRequest(const std::shared_ptr<XQConfigManager>& configManager, const std::string& path,
                                     const std::string& method, const std::vector<std::string>* users,
                                     bool blockList, bool busyIs302,
                                     const std::function<int(const std::string&)>& reader) {
  if (!configManager) return XQError::SERVER_NOT_REACHABLE;
  // Made before the first request, so that a change of login during it is noticed before the
  // second.
  const XQLoginUserCheck login(configManager);
  std::string base = configManager->restBaseUrl(true, false);
  XQMap<std::string, XQAttributeValue> body;
  if (users != nullptr) body["usernames"] = XQAttributeValue(*users);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQVector<std::string> headers;
    // The headers are rebuilt on each attempt so that a token renewed after a 401 is the one sent.
    headers.push_back("Authorization:" + configManager->restToken(false, nullptr));
    // A second attempt after a token renewal that the next login overtook is not sent.
    XQError ended;
    if (login.changed(ended, "olderRestRequest " + path)) return ended.mErrorCode;
    XQHttpRequest request(base + path, headers, body, mRestTimeout);
    std::string response;
    const long status = request.performWithMethod(response, method);
    if (status >= 200 && status <= 299) return reader(response);
    std::string kind;
    XQJsonReader::Document document;
    // A response that is not JSON leaves kind empty, and a 400 then ends as SERVER_UNKNOWN_ERROR.
    if (XQJsonReader::parse(response, document)) XQJsonReader::getString(document.root(), "error", kind);
    switch (status) {
      case 400:
        return kind == "illegal_argument" ? XQError::GROUP_INVALID_ID : XQError::SERVER_UNKNOWN_ERROR;
      case 401:
        if (attempt == 2) return XQError::USER_AUTHENTICATION_FAILED;
        // Forces a renewal; the token itself is fetched again at the top of the loop, which
        // continue goes back to.
        configManager->restToken(true, nullptr);
        continue;
      case 404:
        return XQError::GROUP_INVALID_ID;
      case -3:
        return XQError::SERVER_NOT_REACHABLE;
      default:
        break;
    }
    // Requests outside the block list end here, so for them a 401 is the only status that is tried
    // again.
    if (!blockList) return XQError::SERVER_UNKNOWN_ERROR;
    if (status == 503 && busyIs302) return XQError::SERVER_BUSY;
    if (status != -5 && status != -6) return XQError::SERVER_UNKNOWN_ERROR;
    if (attempt == 2) return XQError::SERVER_NOT_REACHABLE;
    // After -5 the second attempt goes to another base address, if there is one; after -6 it
    // repeats the same address.
    if (status == -5) {
      base = configManager->restBaseUrl(true, true);
      if (base.empty()) return XQError::SERVER_NOT_REACHABLE;
    }
  }
  return XQError::SERVER_UNKNOWN_ERROR;
}

int XQGroupPrivate::fetchGroupSpecification(std::shared_ptr<XQConfigManager> configManager, bool withMembers) {
  // For a group with id 42 and withMembers set, the path is
  // "/chatgroups/42?version=v2&needmembers=true".
  const std::string path = std::string(mIsChatroom ? "/chatrooms/" : "/chatgroups/") + XQStringUtil::urlPathSegment(mMucId) +
                           "?version=v2" + (withMembers ? "&needmembers=true" : "");
  const int result = olderRestRequest(configManager, path, "GET", nullptr, false, false,
                                      [this, withMembers](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = XQJsonReader::arrayMember(document.root(), "data");
    // The details are the first element of the array, so an empty array has to be refused before
    // it is indexed.
    if (data == nullptr || data->Empty()) return static_cast<int>(XQError::SERVER_UNKNOWN_ERROR);
    const rapidjson::Value& first = (*data)[0];
    // The cached member list is left untouched when members were not asked for or the update
    // returned false; both end without an error.
    if (!updateFromJsonObject(first) || !withMembers) return static_cast<int>(XQError::EM_NO_ERROR);
    const rapidjson::Value* listed = XQJsonReader::arrayMember(first, "member");
    if (listed == nullptr) {
      // A missing array clears the list to null, while an empty array stores an empty list.
      setMembers(nullptr);
      return static_cast<int>(XQError::EM_NO_ERROR);
    }
    // Read after the update above, so the comparison uses whatever owner is held once this
    // response has been applied.
    const std::string groupOwner = owner();
    auto members = std::make_unique<std::vector<std::string>>();
    for (const auto& element : listed->GetArray()) {
      if (!element.IsString()) continue;
      std::string name = XQJsonReader::text(element);
      // Group lists leave the owner out, chat room lists keep it. With owner "ann" and members
      // "ann", "" and "bob", a group stores "bob" and a chat room stores "ann" and "bob".
      if (name.empty() || (!mIsChatroom && name == groupOwner)) continue;
      members->push_back(std::move(name));
    }
    setMembers(std::move(members));
    return static_cast<int>(XQError::EM_NO_ERROR);
  });
  XQLog::debug() << "XQGroupPrivate::fetchGroupSpecification: " << result;
  return result;
}

// Replaces the cached block list with the server's. An empty array is a valid answer here and
// stores an empty list; only a missing one is an error, and the old list then stays. A 503 is
// reported as SERVER_BUSY.
int XQGroupPrivate::fetchGroupBans(std::shared_ptr<XQConfigManager> configManager) {
  return olderRestRequest(configManager, "/chatgroups/" + XQStringUtil::urlPathSegment(mMucId) + "/blocks/users", "GET", nullptr, true,
                          true, [this](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = XQJsonReader::arrayMember(document.root(), "data");
    if (data == nullptr) return static_cast<int>(XQError::SERVER_UNKNOWN_ERROR);
    auto bans = std::make_unique<std::vector<std::string>>();
    for (const auto& element : data->GetArray()) {
      if (element.IsString()) bans->push_back(XQJsonReader::text(element));
    }
    setBans(std::move(bans));
    return static_cast<int>(XQError::EM_NO_ERROR);
  });
}

// Succeeds only when the response lists at least one entry. The cached block list is not changed,
// and a 503 ends as SERVER_UNKNOWN_ERROR here.
int XQGroupPrivate::blockOccupants(std::shared_ptr<XQConfigManager> configManager,
                                   const std::vector<std::string>& users) {
  return olderRestRequest(configManager, "/chatgroups/" + XQStringUtil::urlPathSegment(mMucId) + "/blocks/users", "POST", &users, true,
                          false, [](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = XQJsonReader::arrayMember(document.root(), "data");
    return data != nullptr && !data->Empty() ? static_cast<int>(XQError::EM_NO_ERROR)
                                             : static_cast<int>(XQError::SERVER_UNKNOWN_ERROR);
  });
}

int XQGroupPrivate::unblockOccupants(std::shared_ptr<XQConfigManager>, const std::vector<std::string>&) {
  return XQError::EM_NO_ERROR;
}

}  // namespace tenvik
