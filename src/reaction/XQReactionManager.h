#pragma once
// The core's reaction manager: adds and removes the current user's reactions and reads reactions
// over REST (always the backup-channel REST host), rewrites the reaction list of locally stored
// messages after its own changes and after reaction notifications, and tells its listeners of
// notified changes on the session's callback thread. The client object makes one; the API layer
// calls it with blocking calls, the protocol client with notification payloads.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQMap.h"
#include "foundation/XQSet.h"
#include "protocol/ReactionHandler.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/reaction/XQReactionChatManagerInterface.h"
#include "src/reaction/XQReactionManagerInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

// Sends one reaction REST request to the backup-channel REST host of |configManager| with the
// path |path|, the JSON body |params| (only for methods other than "GET" and "DELETE") and
// |method|, repeating it while the result is -5 or -6, at most four times; |response| gets the
// reply. Returns the HTTP status or the negative error of XQHttpRequest. |timeoutSeconds| is the
// time-out of each attempt.
long performHTTPRequest(std::shared_ptr<XQConfigManager> configManager, const std::string& path,
                        const XQMap<std::string, XQAttributeValue>& params, std::string& response,
                        const std::string& method, long timeoutSeconds = 10);

class XQReactionManager : public XQReactionManagerInterface, public protocol::ReactionHandler {
 public:
  using ReactionList = std::vector<std::shared_ptr<XQMessageReaction>>;
  using ReactionMap = std::map<std::string, ReactionList>;
  using ChangeList = std::vector<std::shared_ptr<XQMessageReactionChange>>;

  // The time-out of each request, in seconds.
  static constexpr long kRequestTimeoutSeconds = 10;

  // Makes the manager over its collaborators and registers it as reaction handler with the
  // session's protocol client when there is one; |chatManager| is not owned.
  XQReactionManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager,
                    XQReactionChatManagerInterface* chatManager, std::shared_ptr<XQDatabase> database);
  ~XQReactionManager() override;
  XQReactionManager(const XQReactionManager&) = delete;
  XQReactionManager& operator=(const XQReactionManager&) = delete;

  void addReaction(const std::string& messageId, const std::string& reaction, XQError& error) override;
  void removeReaction(const std::string& messageId, const std::string& reaction, XQError& error) override;
  ReactionMap getReactionList(const std::vector<std::string>& messageIds, const std::string& messageType,
                              const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQMessageReaction> getReactionDetail(const std::string& messageId, const std::string& reaction,
                                                       const std::string& cursor, const unsigned long long& pageSize,
                                                       std::string& nextCursor, XQError& error) override;
  void addListener(XQReactionManagerListener* listener) override;
  void removeListener(XQReactionManagerListener* listener) override;
  void clearListeners() override;

  // The reaction notification |payload| (the whole NOTIFY text): rewrites the reactions of each
  // locally stored message it names and tells the listeners of the changes.
  void handleReactionStr(const std::string& payload) override;

  // Replaces the time-out of each request (tests shorten it).
  void setRequestTimeout(long seconds) { mRequestTimeoutSeconds = seconds; }

  // 0 when the reply |response| is a JSON object whose "requestStatusCode" is "ok", else 303.
  static int processGeneralSuccessResponse(const std::string& response);
  // The error code of the failed request with the result |status| and the reply |response|;
  // |description| gets the server's "error_description" where it is passed on.
  static int processGeneralRESTResponseError(long status, const std::string& response, std::string& description);
  // Reads the list reply |response| into |result| (message id to reactions); returns the code.
  static int processGetReactionListResponse(const std::string& response, ReactionMap& result);
  // Reads the detail reply |response| into |reaction| and |nextCursor|; returns the code.
  static int processGetReactionDetailResponse(const std::string& response, std::shared_ptr<XQMessageReaction>& reaction,
                                              std::string& nextCursor);
  // Applies the reaction notification |payload| to the messages that |chatManager| finds, with
  // |user| as the current user, rewriting each in |database| (when given); returns one change per
  // message whose notification carried operations, in payload order. A message whose row the
  // store refused to rewrite keeps its reactions and yields no change, and |chatManager|
  // withholds the download that brought the notification.
  static ChangeList applyReactionNotification(const std::string& payload, const std::string& user,
                                              XQReactionChatManagerInterface* chatManager, XQDatabase* database);

 private:
  // Sends the request for the login |login| kept when the operation began and returns the code of
  // a failed request, or -1 with |response| filled when the status was 2xx; 205 when that login
  // ended meanwhile (a logout, and another login of another user or of the same one).
  int request(const XQLoginUserCheck& login, const std::string& path,
              const XQMap<std::string, XQAttributeValue>& params, const std::string& method, std::string& response,
              std::string& description);
  // Rewrites the stored reactions of |messageId| after the current user |user| added (|add|) or
  // removed |reaction|; nothing when the message is not stored. False when the store refused to
  // rewrite the message's row: the message keeps the reactions it had.
  bool updateLocalMessage(const std::string& messageId, const std::string& reaction, const std::string& user,
                          bool add);
  // Posts |changes| to every listener on the session's callback thread; nothing when empty.
  void callbackMessageReactionDidChange(const ChangeList& changes);

  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  XQReactionChatManagerInterface* mChatManager;
  std::shared_ptr<XQDatabase> mDatabase;
  XQSet<XQReactionManagerListener*> mListeners;
  long mRequestTimeoutSeconds = kRequestTimeoutSeconds;
};

}  // namespace tenvik
