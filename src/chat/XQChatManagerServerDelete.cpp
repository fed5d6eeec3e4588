// Deleting part of a conversation's history on the server (a list of messages, or everything up
// to a time) with one REST request and a repeat, and removing the same messages locally once the
// server accepted.
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace {

// The path kind and query key of conversation |type|; false for an unknown type.
bool conversationKind(int type, std::string& kind, std::string& key) {
  if (type == XQConversation::CHAT) {
    kind = "chat";
    key = "userId";
    return true;
  }
  if (type == XQConversation::GROUPCHAT || type == XQConversation::CHATROOM) {
    kind = "group";
    key = "groupId";
    return true;
  }
  return false;
}

}  // namespace

std::string XQChatManager::getUrlAppendMultiResource(const std::string& url) const {
  return getUrlAppendMultiResource(mConfigManager.get(), url);
}

std::string XQChatManager::getUrlAppendMultiResource(const XQConfigManager* config, const std::string& url) {
  const std::string resource = config ? config->deviceResource() : std::string();
  return resource.empty() ? url : url + "&resource=" + XQStringUtil::urlEncode(resource);
}

std::shared_ptr<XQError> XQChatManager::removeMessagesFromServer(const std::string& conversationId, int type,
                                                                 const std::vector<std::string>& messageIds) {
  if (loginState() != 2) return std::make_shared<XQError>(201);
  if (messageIds.empty() || conversationId.empty()) return std::make_shared<XQError>(110);
  std::string kind;
  std::string key;
  if (!conversationKind(type, kind, key)) return std::make_shared<XQError>(107);
  XQLog::debug() << "deleteRoamById ConversationID : " << conversationId;
  std::string ids;
  for (const auto& id : messageIds) {
    if (!ids.empty()) ids += ",";
    ids += XQStringUtil::urlEncode(id);
  }
  const std::string path =
      "/sdk/message/roaming/" + kind + "/user/" + XQStringUtil::urlPathSegment(loginUser());
  auto error = deleteFromServer("deleteRoamById", path, "?" + key + "=" + XQStringUtil::urlEncode(conversationId),
                                "&msgIdList=" + ids, true);
  bool refused = false;
  if (error->mErrorCode == 0) {
    removeLocalMessages(conversationId, messageIds, static_cast<XQConversation::XQConversationType>(type), refused);
  }
  return refused ? storeFailure("messages deleted on the server could not be removed locally") : error;
}

std::shared_ptr<XQError> XQChatManager::removeMessagesFromServer(const std::string& conversationId, int type,
                                                                 long long timestamp) {
  if (loginState() != 2) return std::make_shared<XQError>(201);
  if (timestamp < 1 || conversationId.empty()) return std::make_shared<XQError>(110);
  std::string kind;
  std::string key;
  if (!conversationKind(type, kind, key)) return std::make_shared<XQError>(107);
  XQLog::debug() << "deleteRoamByTime ConversationID : " << conversationId << " beforeTimeStamp " << timestamp;
  const std::string path =
      "/sdk/message/roaming/" + kind + "/user/" + XQStringUtil::urlPathSegment(loginUser()) + "/time";
  auto error = deleteFromServer("deleteRoamByTime", path, "?" + key + "=" + XQStringUtil::urlEncode(conversationId),
                                "&delTime=" + std::to_string(timestamp), false);
  bool refused = false;
  if (error->mErrorCode == 0) {
    removeLocalMessages(conversationId, static_cast<int64_t>(timestamp),
                        static_cast<XQConversation::XQConversationType>(type), refused);
  }
  return refused ? storeFailure("messages deleted on the server could not be removed locally") : error;
}

std::shared_ptr<XQError> XQChatManager::deleteFromServer(const std::string& form, const std::string& path,
                                                         const std::string& query, const std::string& tail,
                                                         bool byIds) {
  long timeout;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    timeout = mTimings.restTimeoutSeconds;
  }
  const XQLoginUserCheck login(mConfigManager);
  std::string base = mConfigManager->restBaseUrl(true, false);
  bool renewToken = false;
  int code = 300;
  std::string description;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string url = base + path + getUrlAppendMultiResource(query) + tail;
    XQVector<std::string> headers;
    headers.push_back("Authorization:" + mConfigManager->restToken(renewToken, nullptr));
    headers.push_back("Content-Type:application/json");
    renewToken = false;
    // Nothing of a login that has ended goes out under the next login's renewed token.
    XQError changed;
    if (login.changed(changed, form)) return std::make_shared<XQError>(changed.mErrorCode, changed.mDescription);
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), timeout);
    std::string response;
    const long status = request.performWithMethod(response, "DELETE");
    // A deletion answered after its login ended removes nothing local: the conversations open
    // now are the next user's.
    if (login.changed(changed, form)) return std::make_shared<XQError>(changed.mErrorCode, changed.mDescription);
    XQJsonReader::Document document;
    const bool isObject = XQJsonReader::parse(response, document) && document.root().IsObject();
    description.clear();
    if (status >= 200 && status < 300) {
      XQLog::debug() << form << " response: " << response;
      std::string requestStatus;
      const bool ok = isObject && XQJsonReader::getString(document.root(), "requestStatusCode", requestStatus) &&
                      requestStatus == "ok";
      code = ok ? 0 : 303;
      break;
    }
    XQLog::error() << form << " ret: " << status << " response: " << response;
    // A reply that is not a JSON object ends the call; no reply at all (a transport failure,
    // status 0 or below) is a failure like any other status and may go to the backup host.
    const bool answered = status > 0;
    if (answered && !isObject) {
      code = 303;
      break;
    }
    std::string serverText;
    XQJsonReader::getString(document.root(), "error_description", serverText);
    if (status == 400) {
      if (serverText == "this appKey not open message roaming") {
        code = 505;
      } else if (byIds && serverText.find("delete msg list limit can not greater than") != std::string::npos) {
        code = 112;
      } else {
        // Any other refusal of the request itself: reported with the server's text rather than
        // left as an earlier answer's code (or as a success without a deletion).
        code = 303;
        description = serverText;
      }
    } else if (status == 401) {
      // A second refusal of a renewed token is a failed authentication, never a success.
      code = 202;
      renewToken = true;
    } else if (status == 404) {
      code = 204;
    } else {
      code = 300;
      description = request.getErrorDesc();
      base = mConfigManager->restBaseUrl(true, true);
      if (base.empty()) break;
    }
  }
  return std::make_shared<XQError>(code, description);
}

bool XQChatManager::removeMessages(const std::string& conversationId, const std::vector<std::string>& messageIds,
                                   XQConversation::XQConversationType type, bool& withheld) {
  bool refused = false;
  const bool found = removeLocalMessages(conversationId, messageIds, type, refused);
  withheld = refused && withholdRefusedRemoval(conversationId);
  return found;
}

bool XQChatManager::removeMessages(const std::string& conversationId, int64_t timestamp,
                                   XQConversation::XQConversationType type, bool& withheld) {
  bool refused = false;
  const bool removed = removeLocalMessages(conversationId, timestamp, type, refused);
  withheld = refused && withholdRefusedRemoval(conversationId);
  return removed;
}

bool XQChatManager::withholdRefusedRemoval(const std::string& conversationId) {
  // Read before anything else touches the store on this thread.
  const bool lackedSpace = XQDatabase::lastRefusalLackedSpace();
  withholdRefusedUpdate("deletion of messages of " + conversationId);
  return lackedSpace;
}

bool XQChatManager::removeLocalMessages(const std::string& conversationId, const std::vector<std::string>& messageIds,
                                        XQConversation::XQConversationType type, bool& refused) {
  refused = false;
  auto conversation = mConversationManager->getExistConversation(conversationId, type);
  if (!conversation) return false;
  for (const auto& id : messageIds) {
    if (conversation->removeMessage(id)) continue;
    // A message the store does not hold, or holds in another conversation (which the look-up
    // does not find), had nothing to remove here; one it still holds in this conversation was
    // refused.
    if (conversation->loadMessage(id)) refused = true;
  }
  return true;
}

bool XQChatManager::removeLocalMessages(const std::string& conversationId, int64_t timestamp,
                                        XQConversation::XQConversationType type, bool& refused) {
  auto conversation = mConversationManager->getExistConversation(conversationId, type);
  const bool removed = conversation && conversation->removeMessages(0, timestamp);
  // A time before any message asks nothing of the store: nothing was refused.
  refused = conversation && timestamp >= 0 && !removed;
  return removed;
}

}  // namespace tenvik
