// Start-up, shut-down, getters and network changes of the core client object.
#include "src/XQChatClientImpl.h"

#include <utility>

#include "src/XQAPClientManager.h"
#include "src/XQConfigManager.h"
#include "src/XQCrashMonitor.h"
#include "src/XQCryptoAdapter.h"
#include "src/XQDNSManager.h"
#include "src/XQDatabase.h"
#include "src/XQPushManager.h"
#include "src/XQReactionManager.h"
#include "src/XQReportService.h"
#include "src/XQStatisticsManager.h"
#include "src/XQTranslateManager.h"
#include "src/XQUserInfoManager.h"
#include "src/utils/XQDataReport.h"
#include "src/utils/XQLog.h"
#include "src/utils/XQPathUtil.h"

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
  makeMessagingManagers();
  mSessionManager->chatClient()->registerMultiDevicesHandler(this);

  // The chat manager is the push manager's remind updater once it is made.
  mPushManager = std::make_unique<XQPushManager>(mConfigManager, mSessionManager, nullptr, mDatabase);
  mCryptoAdapter = std::make_shared<XQCryptoAdapter>();
  mSessionManager->chatClient()->setCryptoHandler(mCryptoAdapter.get());
  mUserInfoManager = std::make_shared<XQUserInfoManager>(mConfigManager);
  mTranslateManager = std::make_shared<XQTranslateManager>(mDatabase);
  // The chat manager is the reaction manager's message source once it is made.
  mReactionManager = std::make_unique<XQReactionManager>(mConfigManager, mSessionManager, nullptr, mDatabase);
  mStatisticsManager = std::make_shared<XQStatisticsManager>(mDatabase, mConfigManager);
  giveStatisticsToChatManager();

  XQDataReport::get_instance()->reportSdkSession();
  if (mCrashMonitor && mApClientManager) {
    mTaskQueue->addTask(
        [ap = mApClientManager, crashFolder] { ap->reportCrashEvent(crashFolder); });
  }
}

XQChatClientImpl::~XQChatClientImpl() {
  XQLog::info() << "XQChatClientImpl destructor";
  if (mSessionManager) {
    mSessionManager->chatClient()->removeMultiDevicesHandler(this);
    if (mSessionManager->loginState() != 0) mSessionManager->logout();
  }
  if (mDatabase) mDatabase->setConfigManager(nullptr);
  if (mSessionManager) mSessionManager->clearTasksBeforeDestroy();
  unwireMessagingManagers();

  deleteMessagingManagersBeforePush();
  mPushManager.reset();
  deleteThreadManager();
  mReactionManager.reset();

  mSessionManager.reset();
  mConfigManager.reset();
  mUserInfoManager.reset();
  mTranslateManager.reset();
  mApClientManager.reset();
  mStatisticsManager.reset();
  clearAllMultiDevicesListeners();
  // Stops the queue's thread after a crash-record report it is running.
  mTaskQueue.reset();
  mCrashMonitor.reset();
}

// ---- Managers made elsewhere -----------------------------------------------------------------------

void XQChatClientImpl::makeMessagingManagers() {
  // Chat manager (configuration manager, session, database): multi-device callback = this,
  // connection listener of the session; it is also mMultiDevicesChatManager and the push
  // manager's remind updater.
  // Group manager (configuration manager, session, database, chat manager): multi-device
  // callback = this, connection listener, the chat manager as its listener.
  // Thread manager (configuration manager, session, chat manager): multi-device callback = this,
  // the chat manager as its listener; then the chat manager gets the group manager.
  // Chat-room manager (configuration manager, session, database, chat manager): its list
  // callback hands the list to the chat manager while there is one; connection listener.
  // Contact manager (protocol client, configuration manager, database, chat manager, session):
  // multi-device callback = this; no connection listener.
  // Presence manager (configuration manager, session): made after the reaction manager.
}

void XQChatClientImpl::giveStatisticsToChatManager() {
  // The chat manager's setStatisticsManager(mStatisticsManager).
}

void XQChatClientImpl::initMessagingManagers() {
  // onInit of the chat, group, chat-room and contact managers, in that order.
}

void XQChatClientImpl::destroyMessagingManagers() {
  // onDestroy of the chat, group, chat-room and contact managers, in that order.
}

void XQChatClientImpl::unwireMessagingManagers() {
  // The chat-room, group and chat managers leave the session's connection listeners, in that
  // order; the chat manager leaves the group manager's listeners; the chat-room manager's list
  // callback becomes one that does nothing.
}

void XQChatClientImpl::deleteMessagingManagersBeforePush() {
  // Deletes the contact, chat-room, group and chat managers, in that order.
  mMultiDevicesChatManager = nullptr;
}

void XQChatClientImpl::deleteThreadManager() {
  // Deletes the thread manager.
}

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
