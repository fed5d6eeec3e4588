/*
 * Lends an upload task to one caller at a time and runs the upload on that caller's thread.
 * AddUploadTask claims the task under the pool's mutex, sets it up, and then uploads without
 * holding that mutex, so a concurrent call is turned away at once instead of waiting for the
 * transfer.
 */
#include "src/upload/XQUploadManager.h"

#include "foundation/XQLog.h"

namespace tenvik {

XQUploadManager::XQUploadManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQDatabase> database,
                                 std::function<uint64_t()> loginGeneration)
    : mConfigManager(std::move(configManager)),
      mDatabase(std::move(database)),
      mLoginGeneration(std::move(loginGeneration)) {}

XQUploadManager::~XQUploadManager() {
  {
    std::lock_guard<std::mutex> guard(mMutex);
    mTasks.clear();
  }
  mDatabase.reset();
  mConfigManager.reset();
}

std::shared_ptr<XQUploadTask> XQUploadManager::GetAvaiableUploadTask() {
  std::lock_guard<std::mutex> guard(mMutex);
  // A busy front task refuses the caller before a new one could be made, so the list stays at one
  // task: the first call creates number 0 + 1 = 1, and later calls reuse it once idle.
  if (!mTasks.empty() && !mTasks.front()->IsIdle()) {
    XQLog::debug() << "GetAvaiableUploadTask failed, no avaiable upload task.";
    return nullptr;
  }
  std::shared_ptr<XQUploadTask> task;
  for (const auto& candidate : mTasks) {
    if (candidate->IsIdle()) {
      task = candidate;
      break;
    }
  }
  if (!task) {
    task = std::make_shared<XQUploadTask>(static_cast<int>(mTasks.size()) + 1, mConfigManager, mDatabase,
                                          mLoginGeneration);
    task->SetTimeouts(mTimeouts);
    mTasks.push_back(task);
  }
  task->SetIdle(0);
  return task;
}

int XQUploadManager::AddUploadTask(const std::string& path, XQUploadType type, const XQUploadTaskExtInfo* extInfo,
                                   std::shared_ptr<XQUploadTask::CompleteCallback> complete,
                                   std::shared_ptr<XQUploadTask::ProgressCallback> progress,
                                   std::shared_ptr<XQRequestReport> report) {
  const std::shared_ptr<XQUploadTask> task = GetAvaiableUploadTask();
  if (!task) {
    XQLog::debug() << "AddUploadTask failed, Will use normal way to upload file.";
    return 0;
  }
  task->SetUploadType(type);
  task->SetUploadTaskExtInfo(extInfo);
  {
    std::lock_guard<std::mutex> guard(mMutex);
    // Only the first upload that obtains a task gets true, whatever its result; a refused call
    // returned earlier and does not use the flag up.
    task->SetFirstCheckForUploadInParts(mFirstCheck);
    mFirstCheck = false;
  }
  task->SetUploadCompleteCallBackPtr(std::move(complete));
  task->SetUploadProgressCallBackPtr(std::move(progress));
  return task->CheckAndUploadFileInParts(path, std::move(report));
}

void XQUploadManager::SetTaskTimeouts(const XQUploadTask::Timeouts& timeouts) {
  std::lock_guard<std::mutex> guard(mMutex);
  mTimeouts = timeouts;
  for (const auto& task : mTasks) task->SetTimeouts(timeouts);
}

}  // namespace tenvik
