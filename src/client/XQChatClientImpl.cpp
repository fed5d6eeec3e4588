// Start-up, shut-down, getters and network changes of the core client object.
#include "src/client/XQChatClientImpl.h"

#include <utility>

#include "foundation/XQDataReport.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/chatroom/XQChatroomManager.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/contact/XQContactManager.h"
#include "src/group/XQGroupManager.h"
#include "src/presence/XQPresenceManager.h"
#include "src/push/XQPushManager.h"
#include "src/reaction/XQReactionManager.h"
#include "src/report/XQCrashMonitor.h"
#include "src/report/XQReportService.h"
#include "src/runtime/XQAPClientManager.h"
#include "src/session/XQCryptoAdapter.h"
#include "src/session/XQLoginBound.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQStatisticsManager.h"
#include "src/store/XQTranslateManager.h"
#include "src/thread/XQThreadManager.h"
#include "src/user/XQUserInfoManager.h"

namespace tenvik {

namespace {

// The build number written with the SDK version at start-up.
constexpr long long kBuildNumber = 1737364753;

}  // namespace

XQChatClientImpl::XQChatClientImpl()
    : mTaskQueue(XQTaskQueue::create(1, "")),
      mApClientManagerFactory([](const std::string& workPath, const std::string& installId) {
        return std::make_shared<XQAPClientManager>(workPath, installId);
      }) {}

void XQChatClientImpl::init(std::shared_ptr<XQChatConfigs> options) {
  auto pathUtil = std::make_shared<XQPathUtil>(options->workPath, options->logPath, options->downloadPath);
  const std::string crashFolder = pathUtil->crashReportPath();
  if (options->enableCrashReport) mCrashMonitor = std::make_shared<XQCrashMonitor>(options, crashFolder);

  for (const int index : {XQLog::kSdkLog, XQLog::kMessageLog}) {
    XQLog* log = XQLog::getInstance(index);
    log->mEnableConsoleLog = options->enableConsoleLog;
    log->setLogPath(pathUtil->logPath());
  }
  XQLog::error() << "=============XQChatClientImpl::init()==================";
  XQLog::debug() << "log path: " << pathUtil->logPath();
  XQLog::debug() << "work path: " << options->workPath;
  XQLog::debug() << "download path: " << pathUtil->downloadPath();
  XQLog::info() << "[XQChatClientImpl] init with sdkVersion:" << options->sdkVersion << ",BUILD_NO:" << kBuildNumber;

  mApClientManager = mApClientManagerFactory(options->workPath, options->deviceUuid);
  if (mApClientManager && options->privateConfigs->enableDnsConfig) {
    mApClientManager->init(options->appKey, options->area, options->appId);
  }

  mDatabase = std::make_shared<XQDatabase>(pathUtil);
  mConfigManager = std::make_shared<XQConfigManager>(mDatabase, pathUtil, mApClientManager);
  mConfigManager->init(options);
  auto reportService = std::make_shared<XQReportService>(mApClientManager);
  XQDataReport::get_instance()->setConfigManage(mConfigManager, reportService);
  mDatabase->setConfigManager(mConfigManager);

  mSessionManager = std::make_shared<XQSessionManager>(mConfigManager);
  mSessionManager->setServerLogoutHandler([this](uint64_t login, int code, std::function<void()> notify) {
    if (!mTaskQueue->tryAddTask(
            [this, login, code, notify = std::move(notify)] { logoutForServer(login, code, notify); })) {
      XQLog::error() << "the logout the server caused could not be queued";
    }
  });
  makeMessagingManagers();
  mSessionManager->chatClient()->registerMultiDevicesHandler(this);

  mPushManager = std::make_unique<XQPushManager>(mConfigManager, mSessionManager, mChatManager.get(), mDatabase);
  mCryptoAdapter = std::make_shared<XQCryptoAdapter>();
  mSessionManager->chatClient()->setCryptoHandler(mCryptoAdapter.get());
  mUserInfoManager = std::make_shared<XQUserInfoManager>(mConfigManager);
  mTranslateManager = std::make_shared<XQTranslateManager>(mDatabase);
  mReactionManager =
      std::make_unique<XQReactionManager>(mConfigManager, mSessionManager, mChatManager.get(), mDatabase);
  mPresenceManager = std::make_shared<XQPresenceManager>(mConfigManager, mSessionManager);
  // The statistics writes are tied to their login as the managers' tasks are. The session goes
  // before the statistics manager at the client's end, so a queued write reads the login count
  // through a weak pointer: with the session gone the write is dropped.
  mStatisticsManager = std::make_shared<XQStatisticsManager>(
      mDatabase, mConfigManager,
      [weak = std::weak_ptr<XQSessionManager>(mSessionManager)](std::function<void()> task, std::string what) {
        if (weak.expired()) return task;
        return tieToLogin(
            [weak] {
              const std::shared_ptr<XQSessionManager> session = weak.lock();
              return session ? session->loginGeneration() : ~uint64_t{0};
            },
            std::move(task), std::move(what));
      });
  giveStatisticsToChatManager();

  XQDataReport::get_instance()->reportSdkSession();
  if (mCrashMonitor && mApClientManager) {
    mTaskQueue->tryAddTask(
        [ap = mApClientManager, crashFolder] { ap->reportCrashEvent(crashFolder); });
  }
}

XQChatClientImpl::~XQChatClientImpl() {
  XQLog::info() << "XQChatClientImpl destructor";
  if (mSessionManager) {
    mSessionManager->chatClient()->removeMultiDevicesHandler(this);
    mSessionManager->setServerLogoutHandler(nullptr);
    {
      std::lock_guard<std::recursive_mutex> guard(mMutex);
      mClosing = true;
    }
    // A logout the server caused that is queued is dropped, one that runs is awaited (outside
    // the client mutex, which it takes).
    mTaskQueue->clearTask();
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // The whole logout: messages still unsent become failed in the store, as at every logout.
    if (mSessionManager->loginState() != 0) XQChatClientImpl::logout();
  }
  if (mDatabase) mDatabase->setConfigManager(nullptr);
  if (mSessionManager) {
    // The logout told every open send its outcome through the callback thread (a send under way
    // posts its own when it ends); a thread still busy with an earlier task runs those before its
    // queue is dropped.
    if (mChatManager) mChatManager->finishSends();
    if (const auto callbacks = mSessionManager->callbackThread()) callbacks->waitUntilQueuedRan();
    mSessionManager->clearTasksBeforeDestroy();
  }
  unwireMessagingManagers();

  deleteMessagingManagersBeforePush();
  mPushManager.reset();
  deleteThreadManager();
  mReactionManager.reset();

  mSessionManager.reset();
  mConfigManager.reset();
  mUserInfoManager.reset();
  mTranslateManager.reset();
  // The access point's loop ends here, on this thread: a report that holds the manager for a
  // moment on another thread may then release it last without the loop ending from inside itself.
  if (mApClientManager) mApClientManager->clear();
  mApClientManager.reset();
  mStatisticsManager.reset();
  clearAllMultiDevicesListeners();
  // Stops the queue's thread after a crash-record report it is running.
  mTaskQueue.reset();
  mCrashMonitor.reset();
}

// ---- The messaging managers -------------------------------------------------------------------------

void XQChatClientImpl::makeMessagingManagers() {
  mChatManager = std::make_unique<XQChatManager>(mConfigManager, mSessionManager, mDatabase);
  mChatManager->setMultiDevicesCallback(this);
  mSessionManager->addConnectionListener(mChatManager.get());
  mMultiDevicesChatManager = mChatManager.get();

  mGroupManager = std::make_unique<XQGroupManager>(mConfigManager, mSessionManager, mDatabase, mChatManager.get());
  mGroupManager->setMultiDevicesCallback(this);
  mSessionManager->addConnectionListener(mGroupManager.get());
  mGroupManager->addListener(mChatManager.get());

  mThreadManager = std::make_unique<XQThreadManager>(mConfigManager, mSessionManager, mChatManager.get());
  mThreadManager->setMultiDevicesCallback(this);
  mThreadManager->addListener(mChatManager.get());
  mChatManager->setGroupManager(mGroupManager.get());

  mChatroomManager =
      std::make_unique<XQChatroomManager>(mConfigManager, mSessionManager, mDatabase, mChatManager.get());
  mChatroomManager->setChatroomListUpdateCallback([this](const std::vector<std::shared_ptr<XQChatroom>>& rooms) {
    if (mChatManager) mChatManager->onUpdateMyChatroomList(rooms);
  });
  mSessionManager->addConnectionListener(mChatroomManager.get());

  mContactManager = std::make_unique<XQContactManager>(mSessionManager->chatClient(), mConfigManager, mDatabase,
                                                       mChatManager.get(), mSessionManager);
  mContactManager->setMultiDevicesCallback(this);
}

void XQChatClientImpl::giveStatisticsToChatManager() {
  if (mChatManager) mChatManager->setStatisticsManager(mStatisticsManager);
}

void XQChatClientImpl::initMessagingManagers() {
  if (mChatManager) mChatManager->onInit();
  if (mGroupManager) mGroupManager->onInit();
  if (mChatroomManager) mChatroomManager->onInit();
  if (mContactManager) mContactManager->onInit();
}

void XQChatClientImpl::destroyMessagingManagers() {
  if (mChatManager) mChatManager->onDestroy();
  if (mGroupManager) mGroupManager->onDestroy();
  if (mChatroomManager) mChatroomManager->onDestroy();
  if (mContactManager) mContactManager->onDestroy();
}

void XQChatClientImpl::unwireMessagingManagers() {
  if (mSessionManager) {
    if (mChatroomManager) mSessionManager->removeConnectionListener(mChatroomManager.get());
    if (mGroupManager) mSessionManager->removeConnectionListener(mGroupManager.get());
    if (mChatManager) mSessionManager->removeConnectionListener(mChatManager.get());
  }
  if (mGroupManager && mChatManager) mGroupManager->removeListener(mChatManager.get());
  // The group manager is deleted before the chat manager.
  if (mChatManager) mChatManager->setGroupManager(nullptr);
  // The thread manager outlives the chat manager: it must not call a deleted listener.
  if (mThreadManager && mChatManager) mThreadManager->removeListener(mChatManager.get());
  if (mChatroomManager) mChatroomManager->setChatroomListUpdateCallback([](const auto&) {});
}

void XQChatClientImpl::deleteMessagingManagersBeforePush() {
  mContactManager.reset();
  mChatroomManager.reset();
  mGroupManager.reset();
  mMultiDevicesChatManager = nullptr;
  mChatManager.reset();
}

void XQChatClientImpl::deleteThreadManager() { mThreadManager.reset(); }

// ---- Getters and network ---------------------------------------------------------------------------

std::shared_ptr<XQSessionManager> XQChatClientImpl::getSessionManager() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mSessionManager;
}

std::shared_ptr<XQChatConfigs> XQChatClientImpl::getChatConfigs() {
  return mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
}

void XQChatClientImpl::onNetworkChanged(XQNetworkListener::XQNetworkType type, bool changed) {
  if (mCrashMonitor) mCrashMonitor->updateNetworkType(type);
  if (mSessionManager) mSessionManager->onNetworkChanged(type, changed);
  if (mApClientManager && type > 0) mApClientManager->onNetworkChanged();
}

void XQChatClientImpl::addConnectionListener(XQConnectionListener* listener) {
  mSessionManager->addConnectionListener(listener);
}

void XQChatClientImpl::removeConnectionListener(XQConnectionListener* listener) {
  mSessionManager->removeConnectionListener(listener);
}

void XQChatClientImpl::addConnectionCallbackListener(XQConnectionCallbackListener* listener) {
  mSessionManager->addConnectionCallbackListener(listener);
}

void XQChatClientImpl::removeConnectionCallbackListener(XQConnectionCallbackListener* listener) {
  mSessionManager->removeConnectionCallbackListener(listener);
}

}  // namespace tenvik
