// The chat-room manager's construction and life cycle, its listener set, and the caches of room
// objects and joined rooms with the helpers the other operations share.
#include "src/chatroom/XQChatroomManager.h"

#include <set>

#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQMucChangeTimes.h"
#include "src/message/XQChatroomPrivate.h"

namespace tenvik {

// The initializers run in the order of the declarations in the class, so mSessionManager has to
// stay declared before mChatClient, which is read from it. mChatClient points to the session's
// unique_ptr and not to the client itself, so later uses see whatever client the session holds
// then.
XQChatroomManager::XQChatroomManager(std::shared_ptr<XQConfigManager> configManager,
                                     std::shared_ptr<XQSessionManager> sessionManager,
                                     std::shared_ptr<XQDatabase> database,
                                     XQChatroomConversationRemover* chatManager)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mChatClient(&mSessionManager->chatClient()),
      mDatabase(std::move(database)),
      mChatManager(chatManager),
      mChatroomListUpdateCallback([](const std::vector<std::shared_ptr<XQChatroom>>&) {}) {
  mCallbackThread = mSessionManager->callbackThread();
  mGroupDomain = mConfigManager->groupDomain();
  mChatDomain = mConfigManager->chatDomain();
  if (*mChatClient) (*mChatClient)->registerMucHandler(this);
  mChatroomTaskThread = std::make_shared<XQTaskQueue::XQTaskQueueThread>("ChatroomTaskQueue");
  mMucManager = new XQMucManager(mConfigManager, true, this);
}

XQChatroomManager::~XQChatroomManager() {
  // Queued event tasks find the manager gone; one running now finishes first.
  mLifetime.close();
  // Queued background leaves are dropped; one that runs finishes before the thread goes.
  mChatroomTaskThread.reset();
  // The client keeps a plain pointer to this manager, so it has to be told before the object goes.
  // mMucManager is deleted after that, when the task thread has gone as well.
  if (*mChatClient) (*mChatClient)->removeMucHandler(this);
  delete mMucManager;
  mMucManager = nullptr;
}

void XQChatroomManager::onInit() {}

void XQChatroomManager::onDestroy() {
  // Joined-room writes that a details answer brings take the same mutex, so none of them can fall
  // between the clears below.
  std::lock_guard<std::recursive_mutex> guard(mLoginEndMutex);
  {
    // The room objects that this releases go after the map's lock is dropped.
    XQMap<std::string, std::weak_ptr<XQChatroom>> released(std::move(mAllChatrooms));
  }
  mPendingLeaveChatrooms.clear();
  // Only the memory is emptied: the store keeps its chat-room rows, which removeMyChatroom
  // deletes, and the list-update function is not told.
  mMyChatrooms.clear();
}

void XQChatroomManager::setChatroomListUpdateCallback(ChatroomListUpdateCallback callback) {
  // A list update already under way may still call the old function, since
  // callbackMyChatroomListUpdate copies it out before the call.
  std::lock_guard<std::mutex> lock(mSettingsMutex);
  mChatroomListUpdateCallback = std::move(callback);
}

void XQChatroomManager::setTimeouts(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> lock(mSettingsMutex);
  mTimeouts = timeouts;
}

// ---- Listeners ---------------------------------------------------------------------------------

void XQChatroomManager::addListener(XQChatroomManagerListener* listener) {
  if (listener) mListeners.insert(listener);
}

void XQChatroomManager::removeListener(XQChatroomManagerListener* listener) { mListeners.erase(listener); }

void XQChatroomManager::clearListeners() { mListeners.clear(); }

void XQChatroomManager::forEachListener(const std::function<void(XQChatroomManagerListener*)>& call) {
  mListeners.runLocked([&] {
    // A copy is walked, so a listener may add or remove listeners from its call; one removed
    // meanwhile may be gone already and is not called any more.
    for (XQChatroomManagerListener* listener : mListeners.copy()) {
      // When listener A removes B from within its call, B is still in the copy, but this check
      // skips it. A listener added during the pass is first called in the next one.
      if (mListeners.contains(listener)) call(listener);
    }
  });
}

// ---- Connection events -------------------------------------------------------------------------

void XQChatroomManager::onConnect(const std::string& info) {
  (void)info;
  leavePendingChatrooms();
}

void XQChatroomManager::onDisconnect(std::shared_ptr<XQError> error, const std::string& info,
                                     const std::string& reason) {
  (void)error;
  (void)info;
  (void)reason;
}

// ---- Room objects ------------------------------------------------------------------------------

std::shared_ptr<XQChatroom> XQChatroomManager::createChatroomWithId(const std::string& roomId) {
  return chatroomWithId(roomId);
}

// Lookup and creation share one locked run, so two threads asking for the same id get the same
// object. The map holds weak pointers and does not keep a room alive; the callers and the joined
// rooms do.
std::shared_ptr<XQChatroom> XQChatroomManager::chatroomWithId(const std::string& roomId) {
  std::shared_ptr<XQChatroom> room;
  mAllChatrooms.runLocked([&] {
    auto it = mAllChatrooms.find(roomId);
    if (it != mAllChatrooms.end()) {
      room = it->second.lock();
      // This leaves only the lambda; the live room is returned below.
      if (room) return;
      mAllChatrooms.erase(it);
    }
    room = std::make_shared<XQChatroom>(roomId);
    mAllChatrooms.insert_or_assign(roomId, std::weak_ptr<XQChatroom>(room));
  });
  return room;
}

// The shared pointer is copied under the map's lock, so the room stays valid for the caller even
// when another thread removes it right afterwards. Null means that the room is not joined.
std::shared_ptr<XQChatroom> XQChatroomManager::joinedChatroomById(const std::string& roomId) {
  std::shared_ptr<XQChatroom> room;
  mMyChatrooms.runLocked([&] {
    auto it = mMyChatrooms.find(roomId);
    if (it != mMyChatrooms.end()) room = it->second;
  });
  return room;
}

void XQChatroomManager::clearReleasedChatrooms() {
  mAllChatrooms.runLocked([&] {
    // The loop walks a copy because it erases from the map itself. The lock spans the whole pass:
    // otherwise chatroomWithId could put a new room under an expired id just before the erase, and
    // the next lookup would make a second object for it.
    for (const auto& [id, room] : mAllChatrooms.copy()) {
      if (room.expired()) mAllChatrooms.erase(id);
    }
  });
}

// ---- Joined rooms ------------------------------------------------------------------------------

std::string XQChatroomManager::currentUser() const { return mConfigManager->loginUser(); }

// Inserting a room id that is already joined, or null, stays silent.
void XQChatroomManager::insertMyChatroom(std::shared_ptr<XQChatroom> room) {
  if (addMyChatroom(room)) callbackMyChatroomListUpdate();
}

bool XQChatroomManager::addMyChatroom(const std::shared_ptr<XQChatroom>& room) {
  if (!room) return false;
  const std::string roomId = room->chatroomId();
  if (mMyChatrooms.contains(roomId)) return false;
  XQMucPrivate& data = room->mucPrivate();
  const std::string user = currentUser();
  // The user enters the member list only when isNormalMember says so; removeMyChatroom applies the
  // same test before taking the user out.
  if (data.isNormalMember(user)) data.addMember(user, false);
  mMyChatrooms.insert_or_assign(roomId, room);
  if (mDatabase) mDatabase->insertChatroom(room);
  return true;
}

void XQChatroomManager::removeMyChatroom(const std::string& roomId, bool removeConversation) {
  // The local pointer keeps the room alive while its data is changed, whatever happens to the
  // map's own reference.
  std::shared_ptr<XQChatroom> room = joinedChatroomById(roomId);
  if (!room) return;
  XQMucPrivate& data = room->mucPrivate();
  const std::string user = currentUser();
  if (data.isNormalMember(user)) data.removeMember(user);
  // The room leaves the map before the list-update call at the end, so the list handed out no
  // longer contains it.
  mMyChatrooms.erase(roomId);
  if (mDatabase) mDatabase->removeChatroom(roomId);
  if (removeConversation && mChatManager) mChatManager->removeConversation(roomId, true, false);
  callbackMyChatroomListUpdate();
}

void XQChatroomManager::callbackMyChatroomListUpdate() {
  std::vector<std::shared_ptr<XQChatroom>> rooms;
  for (const auto& [id, room] : mMyChatrooms.copy()) rooms.push_back(room);
  ChatroomListUpdateCallback callback;
  {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    // The function is copied and then called without the lock. mSettingsMutex is not recursive, so
    // a function that called setChatroomListUpdateCallback or setTimeouts would otherwise block
    // itself.
    callback = mChatroomListUpdateCallback;
  }
  if (callback) callback(rooms);
}

bool XQChatroomManager::shouldDeleteConversation() {
  auto options = mConfigManager->getChatConfigs();
  // Without chat options the conversation is deleted.
  return !options || options->deleteMessagesOnLeaveChatroom;
}

bool XQChatroomManager::ownerMayNotLeave(bool canOwnerLeave, XQChatroom& room) const {
  // Only the owner's name is lowercased; the login name is compared as it stands. With owner
  // "Alice", login "alice" and canOwnerLeave false, the result is true.
  return !canOwnerLeave && XQStringUtil::lowercaseString(room.owner()) == currentUser();
}

// ---- Protocol side -----------------------------------------------------------------------------

XQChatroomPrivate* XQChatroomManager::protocolRoom(XQChatroom& room) {
  XQChatroomPrivate* operations = room.chatroomPrivate();
  if (!operations) return nullptr;
  std::chrono::milliseconds wait;
  {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    wait = mTimeouts.protocolAnswer;
  }
  // Set anew on each call, so a change through setTimeouts also reaches rooms that are already in
  // use.
  operations->setOperationTimeout(wait);
  return operations;
}

void XQChatroomManager::initChatroom(std::shared_ptr<XQChatroom> room) {
  if (!room) return;
  XQChatroomPrivate* side = protocolRoom(*room);
  if (!side) return;
  const protocol::JID jid(room->chatroomId(), mConfigManager->appKey(), mGroupDomain, "");
  side->createMUCRoomIfNecessary(mChatClient->get(), currentUser(), mChatDomain, jid);
}

// ---- Gate and details helpers ------------------------------------------------------------

std::shared_ptr<XQChatroom> XQChatroomManager::getValidJoinedChatroomById(const std::string& roomId, XQError& error,
                                                                          std::shared_ptr<XQRequestReport> report) {
  if (roomId.empty()) {
    error.setErrorCode(XQError::CHATROOM_INVALID_ID);
    return nullptr;
  }
  if (auto room = joinedChatroomById(roomId)) {
    // The joined room is returned even when the session check fails, so callers have to judge by
    // |error| and not by the pointer. On failure |error| keeps what the check left in it.
    if (mSessionManager->checkSessionStatusValid(error, report)) error.setErrorCode(XQError::EM_NO_ERROR);
    return room;
  }
  auto room = fetchChatroomSpecification(roomId, error, false, report);
  // A negative member type means that the user is not in the room. The room still comes back along
  // with the error.
  if (error.mErrorCode == XQError::EM_NO_ERROR && room && room->chatroomMemberType() < 0) {
    error.setErrorCode(XQError::CHATROOM_NOT_JOINED);
  }
  return room;
}

std::shared_ptr<XQChatroom> XQChatroomManager::getChatroomWithSpecification(const std::string& roomId) {
  if (auto room = joinedChatroomById(roomId)) return room;
  // The read blocks: when the user has logged out and another logged in by its end, the event
  // that asked for it was the user's before and must not reach the next user's rooms.
  const XQLoginUserCheck login(mConfigManager);
  // This error stays local, so the caller learns of a failed read only through the pointer that
  // the fetch returned.
  XQError error;
  auto room = fetchChatroomSpecification(roomId, error, false, nullptr);
  if (login.changed(error, "getChatroomWithSpecification")) return nullptr;
  return room;
}

bool XQChatroomManager::checkAndSaveSpecificationChangedTimestamp(const std::string& roomId, const std::string& key,
                                                                  unsigned long long timestamp) {
  return admitMucChangeTime(mSpecificationChangedTimestamps, roomId, key, timestamp);
}

void XQChatroomManager::changeChatroomMemberCount(std::shared_ptr<XQChatroom> room, int count) {
  if (!room) return;
  // Zero is accepted; a refused count leaves the old one in place.
  if (count < 0) {
    XQLog::error() << "params error,changeChatroomMemberCount() count = " << count;
    return;
  }
  XQMucPrivate& data = room->mucPrivate();
  std::lock_guard<std::recursive_mutex> lock(data.mMutex);
  data.mMembersCount = count;
}

std::vector<std::string> XQChatroomManager::removeLoginUserAndDuplicate(const std::vector<std::string>& members) {
  const std::string user = currentUser();
  std::vector<std::string> result;
  std::set<std::string> seen;
  for (const auto& member : members) {
    // The set only detects repeats, while the vector keeps the order: for user "a", the list b, a,
    // c, b becomes b, c. Names are compared exactly, so "A" would stay.
    if (member == user || !seen.insert(member).second) continue;
    result.push_back(member);
  }
  return result;
}

}  // namespace tenvik
