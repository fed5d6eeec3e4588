// The messaging manager's object: construction and destruction, its listeners, the logout and
// connection events, the joined groups and chat rooms, and the look-ups of messages.
#include "src/chat/XQChatManager.h"

#include <algorithm>

#include "foundation/XQLog.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQTimer.h"
#include "src/chat/XQAttachmentLocalPaths.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQCombineMessageHelper.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQMessageRoute.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQMessageBody.h"
#include "src/session/XQMessagingSessionInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQStatisticsManagerInterface.h"
#include "src/upload/XQUploadManager.h"

namespace tenvik {

// The session as the notifier and the task pools see it.
class XQChatManager::SessionAdapter : public XQMessagingSessionInterface {
 public:
  explicit SessionAdapter(std::shared_ptr<XQSessionManager> session) : mSession(std::move(session)) {}
  int loginState() override { return mSession ? mSession->loginState() : 0; }
  uint64_t loginGeneration() override { return mSession ? mSession->loginGeneration() : 0; }
  const void* loginCounter() override { return mSession.get(); }
  void reconnect(const XQDNSManager::Host& host, std::shared_ptr<XQRequestReport> report) override {
    if (mSession) mSession->reconnect(host, std::move(report));
  }

 private:
  std::shared_ptr<XQSessionManager> mSession;
};

XQChatManager::XQChatManager(std::shared_ptr<XQConfigManager> configManager,
                             std::shared_ptr<XQSessionManager> sessionManager, std::shared_ptr<XQDatabase> database)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mDatabase(std::move(database)),
      mCallbackThreadId(std::make_shared<std::atomic<std::thread::id>>()) {
  if (mSessionManager) mChatClient = &mSessionManager->chatClient();
  mSessionAdapter = std::make_unique<SessionAdapter>(mSessionManager);
  if (mChatClient && *mChatClient) {
    (*mChatClient)->registerChatHandler(this);
    (*mChatClient)->registerMultiDevicesHandler(this);
  }
  mTracker = std::make_shared<XQSemaphoreTracker>();

  XQChatManagerTaskQueues::Services queueServices;
  queueServices.manager = this;
  queueServices.session = mSessionAdapter.get();
  queueServices.database = mDatabase;
  mQueues = std::make_unique<XQChatManagerTaskQueues>(queueServices);

  mConversationManager = std::make_shared<XQConversationManager>(this, mDatabase);
  mGroupDomain = mConfigManager ? mConfigManager->groupDomain() : std::string();
  std::function<uint64_t()> loginGeneration;
  if (mSessionManager) {
    loginGeneration = [session = std::weak_ptr<XQSessionManager>(mSessionManager)]() -> uint64_t {
      const std::shared_ptr<XQSessionManager> held = session.lock();
      return held ? held->loginGeneration() : 0;
    };
  }
  mUploadManager = std::make_shared<XQUploadManager>(mConfigManager, mDatabase, std::move(loginGeneration));
  mPool = std::make_unique<XQMessagePool>(mDatabase);

  auto callbackThread = mSessionManager ? mSessionManager->callbackThread() : nullptr;
  if (callbackThread) {
    callbackThread->executeTask([id = mCallbackThreadId] { id->store(std::this_thread::get_id()); });
  }
  XQChatManagerNotifier::Services notifierServices;
  notifierServices.callbackThread = callbackThread;
  notifierServices.manager = this;
  notifierServices.session = mSessionAdapter.get();
  notifierServices.configManager = mConfigManager;
  notifierServices.conversationManager = mConversationManager;
  notifierServices.thumbnailQueue = mQueues->downloadThumbnailQueue();
  mNotifier = std::make_unique<XQChatManagerNotifier>(notifierServices);

  mOutgoing = std::make_shared<XQOutgoingMessageTranslator>(mConfigManager);
  mAttachmentPaths = std::make_unique<XQAttachmentLocalPaths>(mConfigManager);
  mReceived = std::make_shared<XQReceivedMessageTranslator>(mConfigManager, mDatabase, mAttachmentPaths.get());
  mCombineHelper = std::make_unique<XQCombineMessageHelper>(mConfigManager, mOutgoing, mReceived, this);
  initConversationServices();
}

XQChatManager::~XQChatManager() {
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    mStoreRetryClosed = true;
  }
  mPool->clearRoamingMessageObjects();
  // The pools stop after their running tasks; a send still waiting is woken first.
  mTracker->removeAll(-1);
  // Received messages stop first (a delivery under way ends before the removal returns): their
  // handling hands work to the pools and the reconnect timer.
  const bool hasClient = mChatClient && *mChatClient;
  if (hasClient) {
    (*mChatClient)->removeChatHandler(this);
    (*mChatClient)->removeMultiDevicesHandler(this);
  }
  mQueues.reset();
  // After the pools: a send that was still running may have tracked itself again.
  if (hasClient) (*mChatClient)->removeSyncHandler(this);
  // Nothing is kept any more once the handlers are gone; a tick under way ends here.
  mStoreRetryTimer.reset();
  clearListeners();
  {
    std::lock_guard<std::recursive_mutex> guard(mMultiDevicesMutex);
    mMultiDevicesCallback = nullptr;
  }
  // Tasks posted to the callback thread refer to the notifier and to this object: let them run.
  auto callbackThread = mSessionManager ? mSessionManager->callbackThread() : nullptr;
  if (callbackThread && mCallbackThreadId->load() != std::this_thread::get_id()) {
    callbackThread->waitUntilQueuedRan();
  }
  mConversationManager.reset();
}

// ---- Wiring ----------------------------------------------------------------------------------------

void XQChatManager::setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback) {
  std::lock_guard<std::recursive_mutex> guard(mMultiDevicesMutex);
  mMultiDevicesCallback = callback;
}

void XQChatManager::setStatisticsManager(std::shared_ptr<XQStatisticsManagerInterface> statisticsManager) {
  mStatisticsManager = std::move(statisticsManager);
}

void XQChatManager::setTimings(const Timings& timings) {
  std::lock_guard<std::mutex> guard(mTimingsMutex);
  mTimings = timings;
}

void XQChatManager::setDownloadLimits(const DownloadLimits& limits) {
  std::lock_guard<std::mutex> guard(mTimingsMutex);
  mDownloadLimits = limits;
}

void XQChatManager::onUpdateMyGroupList(const std::vector<std::shared_ptr<XQGroup>>& groups) {
  mJoinedGroups.runLocked([&] {
    mJoinedGroups.clear();
    for (const auto& group : groups) {
      if (group) mJoinedGroups.emplace(group->mucId(), group);
    }
  });
}

void XQChatManager::onUpdateMyChatroomList(const std::vector<std::shared_ptr<XQChatroom>>& chatrooms) {
  mJoinedChatrooms.runLocked([&] {
    mJoinedChatrooms.clear();
    for (const auto& chatroom : chatrooms) {
      if (chatroom) mJoinedChatrooms.emplace(chatroom->chatroomId(), chatroom);
    }
  });
}

// ---- Listeners -----------------------------------------------------------------------------------

void XQChatManager::addListener(XQChatManagerListener* listener) {
  if (listener) mNotifier->addListener(listener);
}

void XQChatManager::removeListener(XQChatManagerListener* listener) { mNotifier->removeListener(listener); }

void XQChatManager::clearListeners() { mNotifier->clearListeners(); }

void XQChatManager::onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) {
  if (mNotifier) mNotifier->onUpdateConversationList(conversations);
}

// ---- Lifecycle and connection events ------------------------------------------------------------

void XQChatManager::onInit() {
  if (!mDatabase) return;
  const auto interrupted = mDatabase->lastOpenReport().interruptedSends;
  if (interrupted.empty()) return;
  // The server's answer never came: the message may have reached it or not, as after a send that
  // ended without one.
  auto error = std::make_shared<XQError>(
      XQError::SERVER_NOT_REACHABLE, "the send was cut off when the process ended, before the server's answer came");
  for (const auto& [messageId, thread] : interrupted) {
    if (auto message = mDatabase->loadMessage(messageId, thread)) mNotifier->callbackMessageStatusChanged(message, error);
  }
}

void XQChatManager::onDestroy() {
  // The store gets a last chance to take what it refused; what it still refuses is not carried
  // over into the next user's store (the server was not told that the received ones arrived:
  // the next login gets them again).
  {
    // No refusal arms the timer until the lists are emptied below.
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    mStoreRetryArmed = false;
    mStoreRetryClosed = true;
  }
  // A tick under way ends first (it takes the lock, so the lock is not held here).
  if (mStoreRetryTimer) mStoreRetryTimer->cancel();
  storeKeptMessages();
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    if (!mUnstoredReceived.empty() || !mUnstoredSent.empty()) {
      XQLog::error() << "logout: " << mUnstoredReceived.size() << " received and " << mUnstoredSent.size()
                     << " sent messages were never written to the store";
    }
    mUnstoredReceived.clear();
    mUnstoredSent.clear();
    mAvailableAtRefusal.reset();
    mUpdateRefused = false;
    mUnrenamed.clear();
    mToldConversationEvents.clear();
    mStoreRetryClosed = false;
  }
  if (mChatClient && *mChatClient) (*mChatClient)->resumePulls();
  mConversationManager->clearCachedConversations();
  // Messages built from this user's pinned lists are the user's: the next login neither finds nor
  // pins them.
  {
    std::lock_guard<std::mutex> guard(mPinnedLoginMutex);
    mPool->pinnedMessages().clear();
  }
  mTracker->removeAll(-1);
  mJoinedGroups.clear();
  mJoinedChatrooms.clear();
  // Every send still open ends now, with the error a send gets without a login (or the reason
  // the server ended the login), rather than with nothing at all.
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  const int code = mLogoutSendError.exchange(XQError::USER_NOT_LOGIN);
  for (const auto& message : mPool->failPooledMessagesOnDestroy()) {
    mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(code), false);
  }
}

void XQChatManager::finishSends() { mQueues->finishSends(); }

void XQChatManager::onConnect(const std::string&) {}

void XQChatManager::onDisconnect(std::shared_ptr<XQError> error, const std::string&, const std::string&) {
  if (error && error->mErrorCode == 201) return;
  mTracker->removeAll(-3);
}

// ---- Look-ups --------------------------------------------------------------------------------------

std::shared_ptr<XQMessage> XQChatManager::findMessage(const std::string& messageId) {
  return mPool->findMessage(messageId);
}

std::shared_ptr<XQMessage> XQChatManager::getMessage(const std::string& messageId) {
  if (messageId.empty() || !mDatabase) return nullptr;
  if (auto message = mDatabase->loadMessage(messageId, false)) return message;
  return mDatabase->loadMessage(messageId, true);
}

bool XQChatManager::isLoginUser(const std::string& userName) {
  if (loginState() != 2) return false;
  const std::string user = loginUser();
  if (user.empty()) return false;
  std::string lowered = userName;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == user;
}

bool XQChatManager::isCommandMessage(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  for (const auto& body : message->bodies()) {
    if (body && body->type() == XQMessageBody::COMMAND) return true;
  }
  return false;
}

bool XQChatManager::isAttachmentMessage(const std::shared_ptr<XQMessage>& message) {
  if (!message) return false;
  const auto bodies = message->bodies();
  if (bodies.empty() || !bodies.front()) return false;
  switch (bodies.front()->type()) {
    case XQMessageBody::IMAGE:
    case XQMessageBody::VIDEO:
    case XQMessageBody::VOICE:
    case XQMessageBody::FILE:
    case XQMessageBody::COMBINE:
      return true;
    default:
      return false;
  }
}

bool XQChatManager::isAutoDownloadMessage(std::shared_ptr<XQMessage> message) { return autoDownloads(message.get()); }

bool XQChatManager::isAutoDownloadMessage(const std::shared_ptr<XQMessage>& message) {
  return autoDownloads(message.get());
}

bool XQChatManager::autoDownloads(const XQMessage* message) const {
  if (!message) return false;
  for (const auto& body : message->bodies()) {
    if (!body) continue;
    const auto type = body->type();
    if (type == XQMessageBody::IMAGE || type == XQMessageBody::VIDEO || type == XQMessageBody::VOICE) {
      const auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
      return configs && configs->autoDownloadThumbnail;
    }
  }
  return false;
}

bool XQChatManager::handleRoamMessageAck(const std::shared_ptr<XQMessage>& message) {
  if (!message) return true;
  auto stored = mDatabase ? mDatabase->loadMessage(message->msgId(), message->isThread()) : nullptr;
  if (!stored) return true;
  // Server ids are unique: a copy filed under another conversation than the stored message of its
  // id is not that message, whose receipts it must not change. In the user's conversation with
  // himself the same message is filed under his name on one device and under his name and a
  // device's resource on another ("alice/phone"): it is still that message.
  if (!XQMessageRoute::inHistoryOf(*message, stored->conversationId())) {
    XQLog::error() << "server copy of " << message->msgId() << " in conversation " << message->conversationId()
                   << ": the stored message of that id is of conversation " << stored->conversationId()
                   << "; not taken";
    return false;
  }
  bool changed = false;
  const bool wasReadAcked = stored->isReadAcked();
  const bool wasDeliverAcked = stored->isDeliverAcked();
  if (message->isReadAcked()) {
    if (!stored->isReadAcked()) {
      stored->setIsReadAcked(true);
      changed = true;
    }
  } else {
    message->setIsReadAcked(stored->isReadAcked());
  }
  if (message->isDeliverAcked()) {
    if (!stored->isDeliverAcked()) {
      stored->setIsDeliverAcked(true);
      changed = true;
    }
  } else {
    message->setIsDeliverAcked(stored->isDeliverAcked());
  }
  if (changed && mDatabase &&
      !mDatabase->updateMessage(stored, XQDatabase::UPDATE_READ_ACK | XQDatabase::UPDATE_DELIVER_ACK) &&
      mDatabase->isMessageAlreadyExist(stored->msgId(), stored->isThread())) {
    // The stored copy keeps what its row holds: a server copy that brings the flags again merges
    // and writes them then (set here, no later merge would see a change to write).
    XQLog::error() << "store failed, acknowledgement flags of " << stored->msgId() << " not written";
    stored->setIsReadAcked(wasReadAcked);
    stored->setIsDeliverAcked(wasDeliverAcked);
  }
  if (stored->isRead()) message->setIsRead(true);
  return true;
}

bool XQChatManager::updateConversationRemindType(const std::string& conversationId, unsigned remindType) {
  return mConversationManager->updateConversation(conversationId, remindType);
}

void XQChatManager::removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) {
  mConversationManager->removeConversation(conversationId, removeMessages, isThread);
}

bool XQChatManager::removeStoredConversation(const std::string& conversationId, bool removeMessages, bool isThread) {
  return mConversationManager->removeConversation(conversationId, removeMessages, isThread);
}

std::shared_ptr<XQConversation> XQChatManager::conversationWithType(const std::string& conversationId,
                                                                    XQConversation::XQConversationType type,
                                                                    bool createIfNotExist, bool isThread) {
  return mConversationManager->conversationWithType(conversationId, type, createIfNotExist, true, isThread);
}

// ---- Seams of the attachment transfers and diagnostics ----------------------------------------------

void XQChatManager::downloadAttachments(std::shared_ptr<XQMessage> message, bool thumbnail, bool reportProgress,
                                        std::shared_ptr<XQError> error) {
  downloadAttachmentFiles(message, thumbnail, reportProgress, error);
}

void XQChatManager::downloadAttachments(const std::shared_ptr<XQMessage>& message, bool thumbnail, bool notify,
                                        const std::shared_ptr<XQError>& error) {
  downloadAttachmentFiles(message, thumbnail, notify, error);
}




// ---- Session state ---------------------------------------------------------------------------------

std::string XQChatManager::loginUser() const {
  return mConfigManager ? static_cast<const XQConfigManager&>(*mConfigManager).loginUser() : std::string();
}

int XQChatManager::loginState() const { return mSessionManager ? mSessionManager->loginState() : 0; }

int XQChatManager::connectState() const { return mSessionManager ? mSessionManager->connectState() : 0; }

}  // namespace tenvik
