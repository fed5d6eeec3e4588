#pragma once
// The core's chat-thread manager: carries out thread operations and queries over REST, keeps the
// user's own threads and one live record per thread id in memory, and receives thread events
// from the chat protocol (removals of the current user, thread notifications, events of the
// user's other devices), which update the stored parent messages and reach the listeners on the
// session's callback thread. The client object makes one; the API layer calls it with blocking
// calls, the protocol client with events.
#include <rapidjson/fwd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQManagerBase.h"
#include "foundation/XQMap.h"
#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "protocol/ChatClient.h"
#include "protocol/MucEventHandler.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "protocol/ThreadHandler.h"
#include "src/config/XQConfigManager.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/thread/XQThreadChatManagerInterface.h"
#include "src/thread/XQThreadManagerInterface.h"

namespace tenvik {

namespace test {
class XQThreadManagerPeer;
}

class XQThreadManager : public XQThreadManagerInterface,
                        public XQManagerBase,
                        public protocol::MucEventHandler,
                        public protocol::MultiDevicesEventHandler,
                        public protocol::ThreadHandler {
 public:
  // Which reply check a 2xx answer of an operation gets.
  enum ThreadOperationType : int {
    THREAD_CREATE = 0,
    THREAD_JOIN = 1,
    THREAD_LEAVE = 2,
    THREAD_DESTROY = 3,
    THREAD_REMOVE_MEMBER = 4,
    THREAD_CHANGE_SUBJECT = 5,
  };

  // The time-out of each request, in seconds.
  static constexpr long kRequestTimeoutSeconds = 10;

  // Makes the manager over its collaborators and, when the session has a protocol client,
  // registers it there as thread, multi-device and MUC handler; |chatManager| is not owned.
  XQThreadManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager,
                  XQThreadChatManagerInterface* chatManager);
  ~XQThreadManager() override;
  XQThreadManager(const XQThreadManager&) = delete;
  XQThreadManager& operator=(const XQThreadManager&) = delete;

  // ---- Listeners and thread operations ------------------------------------------------------------

  void addListener(XQThreadManagerListener* listener) override;
  void removeListener(XQThreadManagerListener* listener) override;
  void clearListeners() override;
  std::shared_ptr<XQThreadEvent> getThreadWithThreadId(const std::string& threadId, XQError& error) override;
  std::shared_ptr<XQThreadEvent> createThread(const std::string& threadName, const std::string& messageId,
                                              const std::string& parentId, XQError& error) override;
  std::shared_ptr<XQThreadEvent> joinThread(const std::string& threadId, XQError& error) override;
  void leaveThread(const std::string& threadId, XQError& error) override;
  void destroyThread(const std::string& threadId, XQError& error) override;
  void removeThreadMember(const std::string& threadId, const std::string& member, XQError& error) override;
  void changeThreadSubject(const std::string& threadId, const std::string& subject, XQError& error) override;

  // ---- Queries --------------------------------------------------------------------------------------

  XQCursorResultRaw<std::string> fetchThreadMembers(const std::string& threadId, const std::string& cursor,
                                                    int pageSize, XQError& error) override;
  XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> fetchThreadListOfGroup(const std::string& cursor, int pageSize,
                                                                           const std::string& parentId, bool joined,
                                                                           XQError& error) override;
  XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> fetchMineJoinedThreadList(const std::string& cursor,
                                                                              int pageSize, XQError& error) override;
  std::shared_ptr<XQThreadEvent> getThreadDetail(const std::string& threadId, XQError& error) override;
  std::map<std::string, std::shared_ptr<XQMessage>> getLastMessageAccordingThreads(
      const std::vector<std::string>& threadIds, XQError& error) override;

  // ---- Life cycle -------------------------------------------------------------------------------------

  // Does nothing.
  void onInit() override;
  // Empties both thread caches; the listeners stay.
  void onDestroy() override;

  // ---- Protocol events (the protocol client's receiving thread) ---------------------------------------

  // A MUC event |body|: only the removal of the current user from a thread is acted on.
  void handleMUCOperation(const protocol::MUCBody& body) override;
  // The current user's name as the login record holds it now.
  std::string loginUser();
  // The thread notification |payload| (the JSON text of its "data" object).
  void handleThreadEvent(std::string payload) override;
  // The thread operation |op| described by |body|, which the current user caused from another device.
  void handleMultiDevicesThreadEvent(protocol::MUCBody::Operation op, const protocol::MUCBody* body) override;

  // Hands multi-device thread events on to |callback| (the client object; not owned).
  void setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback);

  // Replaces the time-out of each request (tests shorten it).
  void setRequestTimeout(long seconds) { mRequestTimeoutSeconds = seconds; }

  // ---- Caches --------------------------------------------------------------------------------------------

  // The one live record of |threadId|: the cached one unchanged while anybody holds it, else a new
  // record of the given values (empty texts left unset), cached weakly when the id is not empty.
  std::shared_ptr<XQThreadEvent> threadWithId(const std::string& threadId, const std::string& name,
                                              const std::string& owner, const std::string& messageId,
                                              const std::string& parentId, long long createTimestamp,
                                              int membersCount);
  // The record of |threadId| among the user's own threads, or null.
  std::shared_ptr<XQThreadEvent> joinedThreadById(const std::string& threadId);
  // Drops |threadId| from the user's own threads and removes its local conversation and messages.
  void removeMyThread(const std::string& threadId);
  // Replaces the user's own threads by |threads| (of equal ids the first stays).
  void updateMyThreads(const std::vector<std::shared_ptr<XQThreadEvent>>& threads);
  // Adds |thread| to the user's own threads unless its id is there already.
  void insertMyThread(std::shared_ptr<XQThreadEvent> thread);
  // Empties the cache of live records.
  void clearReleasedThreads();

  // ---- Request pieces and reply readers ------------------------------------------------------------------

  // |path| (ending in "?" or carrying a query) with the device resource added as a query value.
  std::string getUrlAppendMultiResource(const std::string& path);
  // The error code of the failed request with the result |status| and the reply |response|. The
  // retry flag |retry| comes in as the previous attempt left it (clear before the first) and says
  // afterwards whether another attempt is wanted; |backupUrl| may get the backup REST base URL and
  // |errorDesc| the service's "error_description".
  XQError::XQErrorCode processGeneralRESTResponseError(long status, const std::string& response, bool& retry,
                                                       std::string& backupUrl, std::string& errorDesc);
  // Ends one attempt: with |retry| and code 300 |url| moves to |backupUrl| + |path| when that is
  // known; with |retry| the error description is emptied; |attempt| counts up.
  static void checkRetry(bool retry, XQError::XQErrorCode code, std::string& url, const std::string& backupUrl,
                         const std::string& path, std::string& errorDesc, int& attempt);
  // The code of the 2xx reply |response| of the operation |type|; a create yields |threadId|.
  static XQError::XQErrorCode processGeneralResponse(const std::string& response, std::string& threadId,
                                                     ThreadOperationType type);
  // Reads one thread from the 2xx reply |response| into |thread|: from "data"."detail" when
  // "data"."status" is "ok" with |withStatus| (a join), else from "data".
  static XQError::XQErrorCode processDetailResponse(const std::string& response,
                                                    std::shared_ptr<XQThreadEvent>& thread, bool withStatus);
  // A fresh record of the JSON object |object| of a reply, or null when it has no non-empty "id".
  static std::shared_ptr<XQThreadEvent> threadFromJsonObject(const rapidjson::Value& object);
  // Reads a thread-list reply |response| into |threads| and |cursor|; returns the code.
  static XQError::XQErrorCode processFetchMucsResponse(const std::string& response, std::string& cursor,
                                                       std::vector<std::shared_ptr<XQThreadEvent>>& threads);
  // Reads a member-list reply |response| into |members| and |cursor|; returns the code.
  static XQError::XQErrorCode processFetchCursorMembersResponse(const std::string& response, std::string& cursor,
                                                                std::vector<std::string>& members);
  // Reads the last messages of a last-message reply |response| into |messages|.
  void processMessage(const std::string& response, std::map<std::string, std::shared_ptr<XQMessage>>& messages);
  // Decodes the thread notification |payload| and stores its last message; null when |payload|
  // is not a JSON object.
  std::shared_ptr<XQThreadEvent> threadEventFromJson(const std::string& payload);

 private:
  friend class test::XQThreadManagerPeer;

  // One REST exchange of up to two attempts: the path after the base URL, the method, the body
  // members, whether the "Content-Type" header goes along, and the check of a 2xx reply.
  struct ThreadRequest {
    std::string path;
    std::string method;
    XQMap<std::string, XQAttributeValue> params;
    bool jsonContentType = true;
    std::function<XQError::XQErrorCode(const std::string&)> readReply;
  };

  // Runs |request| and sets |error| to the final code and description; returns the code.
  XQError::XQErrorCode performRequest(const ThreadRequest& request, XQError& error);
  // POSTs the new thread |threadName| and yields its id in |threadId|.
  void creatThreadRequest(const std::string& threadName, std::string& threadId, const std::string& messageId,
                          const std::string& parentId, XQError& error);
  // The thread-list GET of |path|; fills |threads| and returns the next cursor (|cursor| when no
  // reply was read).
  std::string requestThreadList(const std::string& cursor, const std::string& path, XQError& error,
                                std::vector<std::shared_ptr<XQThreadEvent>>& threads);
  // Posts the removal of the current user from the thread of |event| for |reason|.
  void callbackLeaveThread(std::shared_ptr<XQThreadEvent> event, XQThreadLeaveReason reason);
  // Posts the notification |event| to every listener.
  void callbackThreadNotify(std::shared_ptr<XQThreadEvent> event);
  // Calls |call| on every listener, holding the listener set's lock.
  void forEachListener(const std::function<void(XQThreadManagerListener*)>& call);
  // Applies the notification |event| to the thread overview of its stored parent message.
  void updateParentMessage(const std::shared_ptr<XQThreadEvent>& event);

  XQSet<XQThreadManagerListener*> mListeners;
  XQMap<std::string, std::shared_ptr<XQThreadEvent>> mMyThreads;
  XQMap<std::string, std::weak_ptr<XQThreadEvent>> mAllThreads;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  XQThreadChatManagerInterface* mChatManager;
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> mCallbackThread;
  std::recursive_mutex mMultiDevicesMutex;
  XQMultiDevicesCallbackInterface* mMultiDevicesCallback = nullptr;
  long mRequestTimeoutSeconds = kRequestTimeoutSeconds;
};

}  // namespace tenvik
