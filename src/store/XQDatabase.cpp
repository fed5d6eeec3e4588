// The store object itself: construction and destruction, closing and the per-user file names.
#include "src/store/XQDatabase.h"

#include "src/config/XQConfigManager.h"
#include "src/utils/XQEncryptUtils.h"
#include "src/utils/XQLog.h"
#include "src/utils/XQPathUtil.h"
#include "src/utils/XQTaskQueue.h"

namespace tenvik {

XQDatabase::XQDatabase(std::shared_ptr<XQPathUtil> pathUtil)
    : mPathUtil(std::move(pathUtil)),
      mNeutralCallback(std::make_shared<XQCallback>(
          mObserverHandle, [] { return true; }, [](std::shared_ptr<XQError>) { return true; }, [](int) {})),
      mTaskQueue(XQTaskQueue::create(1, "XQDatabaseQueue")) {
  mEncryptUtils = XQEncryptUtils::createInstance();
}

XQDatabase::~XQDatabase() {
  close();
  mEncryptUtils.reset();
  if (mTaskQueue) {
    // Waits for a task already running; the others never run.
    mTaskQueue->clearTask();
    mTaskQueue.reset();
  }
  mNeutralCallback.reset();
  mObserverHandle.disable();
}

void XQDatabase::updatePath(std::shared_ptr<XQPathUtil> pathUtil) { mPathUtil = std::move(pathUtil); }

void XQDatabase::setConfigManager(std::shared_ptr<XQConfigManager> configManager) {
  std::lock_guard<std::recursive_mutex> guard(mConfigMutex);
  mConfigManager = std::move(configManager);
}

std::shared_ptr<XQConfigManager> XQDatabase::getConfigManager() {
  std::lock_guard<std::recursive_mutex> guard(mConfigMutex);
  return mConfigManager;
}

void XQDatabase::deleteConnection(bool subordinate, bool clearUser) {
  XQLog::debug() << "XQDatabase::deleteConnection, isSubordinate: " << (subordinate ? 1 : 0)
                 << " isClearUser: " << (clearUser ? 1 : 0);
  if (subordinate) {
    mSubordinateConnection.reset();
    return;
  }
  if (!mConnection) return;
  mConnection.reset();
  if (clearUser) mCurrentUser.clear();
}

void XQDatabase::close() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  XQLog::debug() << "XQDatabase::close";
  mConnection.reset();
  clearMessageCache();
  std::lock_guard<std::recursive_mutex> subordinateGuard(mSubordinateMutex);
  mSubordinateConnection.reset();
}

void XQDatabase::clearMessageCache() { mMessageCache.clear(); }

// ---- Files -----------------------------------------------------------------------------------------

std::string XQDatabase::currentUser() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mCurrentUser;
}

std::string XQDatabase::appKey() {
  const std::shared_ptr<XQConfigManager> configManager = getConfigManager();
  return configManager ? configManager->appKey() : std::string();
}

std::string XQDatabase::plainDBPath(const std::string& user) {
  return mPathUtil ? mPathUtil->dbPathForUser(user) : std::string();
}

std::string XQDatabase::encryptDBPath(const std::string& user) {
  return mPathUtil ? mPathUtil->dbPathForHashName(user, appKey(), mEncryptUtils.get(), "") : std::string();
}

std::string XQDatabase::passwordDBPath(const std::string& user) {
  return mPathUtil ? mPathUtil->dbPasswordPathForHashName(user, appKey(), mEncryptUtils.get()) : std::string();
}

}  // namespace tenvik
