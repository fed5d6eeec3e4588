#pragma once
// The entry to uploads in parts: a pool that hands out its one upload task to one caller at a
// time. The messaging manager owns one and calls AddUploadTask from its attachment upload on
// the message's sending thread; a second attachment sent meanwhile goes the normal way.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "src/upload/XQUploadTask.h"
#include "src/upload/XQUploadTaskExtInfo.h"

namespace tenvik {

namespace test {
class XQUploadManagerPeer;
}

class XQConfigManager;
class XQDatabase;
class XQRequestReport;

class XQUploadManager {
 public:
  // A pool over the shared |configManager| and |database|, which every task it makes receives,
  // with the session's |loginGeneration| (may be empty) that ends an upload with its login.
  XQUploadManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQDatabase> database,
                  std::function<uint64_t()> loginGeneration = nullptr);
  // Releases the tasks (each stops its part threads), then the shared services.
  virtual ~XQUploadManager();
  XQUploadManager(const XQUploadManager&) = delete;
  XQUploadManager& operator=(const XQUploadManager&) = delete;

  // Marks the pool's idle task busy and returns it, making the first one when the pool is
  // empty; empty while the task is busy.
  std::shared_ptr<XQUploadTask> GetAvaiableUploadTask();
  // Uploads the file at |path| in parts and blocks until that has ended. |extInfo| (may be
  // null: the task keeps the previous facts) is copied into the task, |complete| and |progress|
  // are called on this thread, |report| (may be null) records the requests. Returns 0 (go the
  // normal way), 1 (uploaded), 2 (empty path), 3 (beyond the server's limit) or -1 (failed).
  int AddUploadTask(const std::string& path, XQUploadType type, const XQUploadTaskExtInfo* extInfo,
                    std::shared_ptr<XQUploadTask::CompleteCallback> complete,
                    std::shared_ptr<XQUploadTask::ProgressCallback> progress, std::shared_ptr<XQRequestReport> report);
  // Gives |timeouts| to the tasks of the pool and to those made later.
  void SetTaskTimeouts(const XQUploadTask::Timeouts& timeouts);

 private:
  friend class test::XQUploadManagerPeer;

  std::mutex mMutex;  // guards mTasks and mFirstCheck; taken before a task's own mutex
  bool mFirstCheck = true;
  XQUploadTask::Timeouts mTimeouts;
  std::list<std::shared_ptr<XQUploadTask>> mTasks;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQDatabase> mDatabase;
  std::function<uint64_t()> mLoginGeneration;
};

}  // namespace tenvik
