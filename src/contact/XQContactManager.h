#pragma once
// The core's contact manager: the logged-in user's friend list with remarks (cached, stored under
// a roster version, downloaded over REST), friend invitations and removal, the block list, the
// user's own sessions on other devices, the roster events of the chat protocol with the contact
// listeners, and the contact and block-list changes made on the user's other devices. Every
// operation blocks on the caller's thread; roster events are handled one at a time on the
// session's callback thread. The core client makes one and owns it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQManagerBase.h"
#include "foundation/XQMap.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQUniqueVector.h"
#include "protocol/ChatClient.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "protocol/RosterEventHandler.h"
#include "src/config/XQConfigManager.h"
#include "src/contact/ContactListenerHandler.h"
#include "src/contact/XQContactChatManagerInterface.h"
#include "src/contact/XQContactManagerInterface.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace test {
class XQContactManagerPeer;
}

class XQContactManager : public XQContactManagerInterface,
                         public XQManagerBase,
                         public protocol::RosterEventHandler,
                         public protocol::MultiDevicesEventHandler {
 public:
  // The time-out interval of each request, in seconds.
  static constexpr long kRequestTimeoutSeconds = 15;

  // Registers the manager as roster and multi-device handler of the protocol client held by
  // |chatClient| (the session's holder, never owned).
  XQContactManager(std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<XQConfigManager> configManager,
                   std::shared_ptr<XQDatabase> database, XQContactChatManagerInterface* chatManager,
                   std::shared_ptr<XQSessionManager> sessionManager);
  ~XQContactManager() override;
  XQContactManager(const XQContactManager&) = delete;
  XQContactManager& operator=(const XQContactManager&) = delete;

  // ---- listeners ------------------------------------------------------------------------------

  void registerContactListener(XQContactListener* listener) override;
  void removeContactListener(XQContactListener* listener) override;

  // ---- contact list ---------------------------------------------------------------------------

  // The cached contact names once loaded, else those of the store (which loads the cache).
  std::vector<std::string> allContacts(XQError& error) override;
  // Downloads the list under the stored roster version; an unchanged version answers from the
  // cache or the store, any other reply replaces the stored list and the cache.
  std::vector<std::string> getContactsFromServer(XQError& error) override;
  // Reloads the cache from the store and returns it.
  std::vector<std::string> getContactsFromDB(XQError& error) override;
  std::shared_ptr<XQContact> fetchContactFromLocal(std::string& user, XQError& error) override;
  std::vector<std::shared_ptr<XQContact>> fetchAllContactsFromLocal(XQError& error) override;
  // As getContactsFromServer, with the remarks.
  std::vector<std::shared_ptr<XQContact>> fetchAllContactsFromServer(XQError& error) override;
  // One page of |pageSize| contacts from |cursor| (empty: the first page), added to the store.
  XQCursorResultRaw<std::shared_ptr<XQContact>> fetchAllContactsFromServerByPage(int pageSize, std::string& cursor,
                                                                                  XQError& error) override;
  // Sets the remark of contact |user| to |remark| on the server, then in the store.
  void setContactRemark(std::string& user, std::string& remark, XQError& error) override;
  // "<user>/<resource>" for each of the user's devices other than this kind of client.
  std::vector<std::string> getSelfIdsOnOtherPlatform(XQError& error) override;

  // ---- invitations and removal -----------------------------------------------------------------

  // Sends a friend request to |user| with |reason|; 101 for an empty name or oneself.
  void inviteContact(const std::string& user, const std::string& reason, XQError& error) override;
  // Ends the friendship with |user|; unless |keepConversation|, a confirmed removal also removes
  // the conversation with |user| and its messages.
  void deleteContact(const std::string& user, XQError& error, bool keepConversation) override;
  void acceptInvitation(const std::string& user, XQError& error) override;
  void declineInvitation(const std::string& user, XQError& error) override;

  // ---- block list -------------------------------------------------------------------------------

  // The cached block list once loaded, else that of the store (which loads the cache).
  std::vector<std::string> blacklist(XQError& error) override;
  // Downloads the block list; on success it replaces the store's and the cache.
  std::vector<std::string> getBlackListFromServer(XQError& error) override;
  std::vector<std::string> getBlackListFromDB(XQError& error) override;
  // Blocks every user of |users| in one request; on success adds the non-empty names locally.
  void saveBlackList(const std::vector<std::string>& users, XQError& error) override;
  // saveBlackList of |user| alone; the flag has no effect.
  void addToBlackList(std::string user, bool both, XQError& error) override;
  void removeFromBlackList(std::string user, XQError& error) override;

  // ---- life cycle ------------------------------------------------------------------------------

  void onInit() override;
  // Empties both caches and marks them not loaded (at logout); the store keeps its rows.
  void onDestroy() override;

  // ---- protocol events --------------------------------------------------------------------------

  // Queues the roster event |op| from |from| to the callback thread.
  void handleRosterEvent(protocol::RosterOperation op, const protocol::JID& from, std::string reason,
                         std::string version) override;
  // Applies a contact or block-list change of another device at once and passes it to the
  // multi-device receiver on the callback thread.
  void handleMultiDevicesContactEvent(protocol::RosterOperation op, const std::string& user,
                                      const std::string& version) override;
  // The work of one roster event, on the callback thread.
  void doHandleRosterEvent(protocol::RosterOperation op, const protocol::JID& from, std::string reason,
                           std::string version);

  // Accepts the friend request of |user| on the manager's own worker, once connected (the
  // session reconnects meanwhile); dropped at logout.
  void autoAcceptInvitation(const std::string& user);

  // The receiver of multi-device contact events (null clears it).
  void setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback);

  // ---- helpers ---------------------------------------------------------------------------------

  // Writes |version| as the roster version; with |onlyIfStored| nothing is written (false) while
  // no version is stored.
  bool saveRosterVersion(const std::string& version, bool onlyIfStored);
  // True when logged in and connected (reconnecting and waiting when needed); else false with
  // 201 (not logged in) or the session's error.
  bool handleError(XQError& error, std::shared_ptr<XQRequestReport> report);
  // |url| with "?resource=" and the device resource when there is one.
  std::string getUrlAppendMultiResource(const std::string& url) const;

  // Replaces the time-out interval of each request (tests shorten it).
  void setRequestTimeout(long seconds) { mRequestTimeoutSeconds = seconds; }

  // ---- reply readers: they read the service's text and touch no state -----------------------------

  // Reads a 2xx reply of the contact-list download into |contacts|; |withRemarks| selects the form
  // of fetchAllContactsFromServer (version and entities at the root, both with "data"). |newVersion|
  // (which the caller sets to |storedVersion|) gets the reply's version and |entryCount| the number
  // of entries; an unchanged, non-empty version reads no entry.
  static void readRosterReply(const std::string& response, bool withRemarks, const std::string& storedVersion,
                              std::string& newVersion, int& entryCount,
                              std::vector<std::shared_ptr<XQContact>>& contacts, XQError& error);
  // Reads a 2xx reply of one page of contacts into |contacts| and |nextCursor|.
  static void readContactPageReply(const std::string& response, std::string& nextCursor,
                                   std::vector<std::shared_ptr<XQContact>>& contacts, XQError& error);
  // Reads a 2xx reply of the block-list download into |names| (non-empty strings, in order).
  static void readBlockListReply(const std::string& response, std::vector<std::string>& names, XQError& error);
  // True when a 2xx invitation reply lists |loweredUser| among its "applyContacts".
  static bool invitationConfirmed(const std::string& response, const std::string& loweredUser);

 private:
  friend class test::XQContactManagerPeer;
  struct RestCall;

  // Runs the attempts of |call| (at most two), recording each in |report|.
  void runRestCall(const RestCall& call, XQError& error, const std::shared_ptr<XQRequestReport>& report);
  bool loggedIn() const;
  std::string ownUser();
  // "/users/<own user>" with the name as one path segment.
  std::string ownUserPath();
  // Replaces the contact cache by the names of |contacts|, in order, and marks it loaded.
  void replaceContactCache(const std::vector<std::shared_ptr<XQContact>>& contacts);
  // Stores |contacts| (each name once) as the whole list, then moves the stored roster version
  // from |storedVersion| to |newVersion|, and replaces the cache by them.
  void replaceContactList(const std::vector<std::shared_ptr<XQContact>>& contacts, const std::string& storedVersion,
                         const std::string& newVersion);
  // One of the four invitation operations: |path| after the base URL, |stepName|, report |type|.
  void invitationRequest(const std::string& user, const std::string& path, const std::string& method,
                         const XQMap<std::string, XQAttributeValue>& body, const std::string& stepName,
                         XQReportEvent::OperationType type, bool isInvite, XQError& error);
  // Reads a contact-list reply's "entities" (|context| names the operation in the error text).
  static void readEntities(const rapidjson::Value& entities, const char* missingNameText,
                           std::vector<std::shared_ptr<XQContact>>& contacts, XQError& error);
  // The full download of getContactsFromServer and fetchAllContactsFromServer.
  std::vector<std::shared_ptr<XQContact>> downloadContacts(bool withRemarks, bool& unchanged, XQError& error);

  std::unique_ptr<protocol::ChatClient>& mChatClient;
  std::unique_ptr<ContactListenerHandler> mListenerHandler;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQDatabase> mDatabase;
  XQContactChatManagerInterface* mChatManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  XQUniqueVector<std::string> mContactList;
  XQUniqueVector<std::string> mBlackList;
  std::atomic<bool> mContactListLoaded{false};
  std::atomic<bool> mBlackListLoaded{false};
  std::recursive_mutex mMutex;
  // Held by onDestroy and by the store and cache writes an answer from the server brings, with
  // the login checked under it (XQLoginUserCheck::writeIfCurrent).
  std::recursive_mutex mLoginEndMutex;
  XQMultiDevicesCallbackInterface* mMultiDevicesCallback = nullptr;
  long mRequestTimeoutSeconds = kRequestTimeoutSeconds;
  // Runs the automatic acceptances, made at the first; guarded by mMutex.
  std::unique_ptr<XQTaskQueue::XQTaskQueueThread> mAutoAcceptThread;
  std::atomic<bool> mStopping{false};
};

}  // namespace tenvik
