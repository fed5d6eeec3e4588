#pragma once
// One upload of a large message attachment in parts, run at a time by the one task of the
// upload manager: it decides whether the file goes in parts, resumes an earlier upload of the
// same file or opens a new one, sends up to four parts at once on its "UploadTaskQueue"
// threads, follows their progress and ends with the completion request. The supervisor and the
// start, list, completion and abort requests run on the caller's thread (the messaging
// manager's sending thread); only the part requests run on the queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQVector.h"
#include "src/store/XQUploadInfo.h"
#include "src/upload/XQUploadTaskContext.h"
#include "src/upload/XQUploadTaskExtInfo.h"

namespace tenvik {

namespace test {
class XQUploadTaskPeer;
}

class XQConfigManager;
class XQDatabase;
class XQRequestReport;
class XQSemaphoreTracker;
class XQTaskQueue;

// The prefix of every upload task's wait key; the task number follows it.
extern const char* const UPLOADINPARTS_IDENTIFIER;

class XQUploadTask {
 public:
  using CompleteCallback = std::function<void(std::string& shareSecret, std::string& remotePath)>;
  using ProgressCallback = std::function<void(int percent)>;

  // The waits of an upload; tests shorten them.
  struct Timeouts {
    // Time-out in seconds of the start, list, completion and abort requests.
    long requestSeconds = 10;
    // The longest wait of the supervisor for a part to end before it looks at the progress.
    std::chrono::milliseconds passWait{100};
  };

  // A record younger than this (ms) is resumed; an older one starts a new upload.
  static constexpr int64_t kUploadInfoExpireMs = 1200000;
  // The part size while the server has not said one: 5 MiB.
  static constexpr int64_t kDefaultPartLowerLimit = 5242880;
  // The most parts in flight at once.
  static constexpr int kMaxPartThreads = 4;

  // Task number |taskNumber| (from 1) of the manager, over the shared |configManager| and
  // |database|; idle, upload type 1. With the session's |loginGeneration| an upload stops at its
  // next request once the login it began under has ended, and writes nothing more to the store.
  XQUploadTask(int taskNumber, std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQDatabase> database,
               std::function<uint64_t()> loginGeneration = nullptr);
  // Stops and joins the part threads.
  virtual ~XQUploadTask();
  XQUploadTask(const XQUploadTask&) = delete;
  XQUploadTask& operator=(const XQUploadTask&) = delete;

  // ---- State -------------------------------------------------------------------------------------

  bool IsIdle();
  // Sets the idle flag to |idle| (1 idle, 0 busy).
  void SetIdle(int idle);
  void SetUploadCompleteCallBackPtr(std::shared_ptr<CompleteCallback> callback);
  void SetUploadProgressCallBackPtr(std::shared_ptr<ProgressCallback> callback);
  void SetUploadType(XQUploadType type);
  // Copies |info| into the task when it is not null; else the task keeps its previous facts.
  void SetUploadTaskExtInfo(const XQUploadTaskExtInfo* info);
  void SetFirstCheckForUploadInParts(bool first);
  // Replaces the waits of later uploads.
  void SetTimeouts(const Timeouts& timeouts);
  int taskNumber() const { return mTaskNumber; }

  // ---- The upload --------------------------------------------------------------------------------

  // Uploads the file at |path| in parts when it qualifies and returns 0 (not in parts: go the
  // normal way), 1 (uploaded; the completion callback has run), 2 (empty path), 3 (beyond the
  // server's limit) or -1 (failed); |report| (may be null) records every request. The task is
  // idle again when it returns.
  int CheckAndUploadFileInParts(const std::string& path, std::shared_ptr<XQRequestReport> report);
  // Decides how |path| goes: 1 in parts (|record| and |parts| then describe the upload), 0 the
  // normal way, 405 too large, -1 failure.
  int CanUploadInParts(const std::string& path, std::shared_ptr<XQUploadInfo>& record,
                       std::vector<XQPartInfo>& parts, std::shared_ptr<XQRequestReport> report);
  // Whether |record| is null or at least kUploadInfoExpireMs old.
  bool IsUploadInfoExpired(const std::shared_ptr<XQUploadInfo>& record);
  // Whether the file at |path| is still the one whose upload |record| opened: not written since
  // (modification time), and every part of |parts| the size that the plan of its present size
  // gives it. A missing file counts as unchanged: its plan fails.
  bool IsFileUnchangedForUpload(const std::string& path, const XQUploadInfo& record,
                                const std::vector<XQPartInfo>& parts);
  // The part lower limit the server last gave, or kDefaultPartLowerLimit.
  int64_t GetLocalPartLowerLimit();
  // Plans and sends the parts of |path| that |parts| does not list; true when every part is on
  // the server.
  bool UploadFileInParts(const std::string& path, std::shared_ptr<XQUploadInfo> record,
                         const std::vector<XQPartInfo>& parts, std::shared_ptr<XQRequestReport> report);
  // Makes the plan of |path| under |record| with the server's |parts|; false when it cannot.
  bool InitUploadTaskContext(const std::string& path, std::shared_ptr<XQUploadInfo> record,
                             const std::vector<XQPartInfo>& parts);
  // Clears the plan and closes the part slots' files.
  void ResetUploadContext();
  // Marks the |parts| of a plan of |total| parts as done; false when there are more parts than
  // |total|.
  bool InitUploadParts(int total, const std::vector<XQPartInfo>& parts);
  // Makes |n| part slots, each with the file open; false when the file cannot be opened.
  bool InitPartUploadTaskContexts(int n);
  // The part count of |fileSize| in parts of |partSize|; sets |realPartSize| and
  // |finalPartSize| (the size of the last part).
  int CalcTotalUploadPartNum(int64_t fileSize, int64_t partSize, int64_t& realPartSize, int64_t& finalPartSize);
  // min(|n|, kMaxPartThreads).
  int GetPartUploadThreadNum(int n);
  // The first part slot that is not busy, or null.
  XQPartUploadTaskContext* GetAvailablePartUploadTaskContext();
  // The next part not yet on the server as (number, size); (0, 0) when none is left. Each part
  // is handed out at most once per upload.
  std::pair<int, int64_t> GetUploadablePart();
  // Starts one part task on a free slot when a part is left.
  void AddPartUploadTask(std::shared_ptr<XQRequestReport> report);
  // Sends part |partNumber| of |partSize| bytes through |slot| (on a queue thread) and returns
  // its result; marks the slot finished and wakes the supervisor.
  int64_t ExcutePartUploadTask(XQPartUploadTaskContext* slot, int partNumber, int64_t partSize,
                               std::shared_ptr<XQRequestReport> report);
  // The percentage of the upload done, running parts included.
  int CalcUploadProgress();
  // Stores |percent| as the progress of part slot |contextNumber|.
  void UpdateUploadPartProgress(int contextNumber, int percent);
  // Whether no part task is running.
  bool IsAllPartUploadTaskStopped();
  // Clears part slot |contextNumber| and returns it; null for a number outside the slots.
  XQPartUploadTaskContext* ResetPartUploadTaskContext(int contextNumber);

  // ---- REST --------------------------------------------------------------------------------------

  // The base URL of the part-upload requests, of the backup REST host with |switchHost|; empty
  // without a REST host or for an upload type other than 1.
  std::string GetUploadBaseUrl(bool switchHost);
  // Opens an upload of |path|: |record| gets the server's id and limits and is stored; 0 on
  // success.
  int Rest_InitUploadTaskInParts(const std::string& path, std::shared_ptr<XQUploadInfo>& record,
                                 std::shared_ptr<XQRequestReport> report);
  // Sends |bytes| (|size| of them) as part |partNumber| of upload |uuid| through part slot
  // |contextNumber|; 0 when the server confirms the part.
  int Rest_UploadPart(int contextNumber, const std::string& uuid, int partNumber, std::string& bytes, int64_t size,
                      std::shared_ptr<XQRequestReport> report);
  // Joins the parts of upload |uuid|; on success calls the completion callback and drops the
  // record of the current upload; 0 on success.
  int Rest_CompleteUploadPart(const std::string& uuid, std::shared_ptr<XQRequestReport> report);
  // Drops upload |uuid| of |path| on the server and its record; 0 on success.
  int Rest_AbortUploadPart(const std::string& path, const std::string& uuid, std::shared_ptr<XQRequestReport> report);
  // Appends the parts the server holds of upload |uuid| of |path| to |parts|; 0 on success.
  int Rest_FetchUploadedParts(const std::string& path, const std::string& uuid, std::vector<XQPartInfo>& parts,
                              std::shared_ptr<XQRequestReport> report);
  // The remote path of the file the completion reply's |uri| names: host, organisation and
  // application kept, the middle of the path replaced by "chatfiles", the file id last.
  static std::string RebuildRemotePath(const std::string& uri);

  // ---- Replies -----------------------------------------------------------------------------------

  // Reads a start reply: "entities"[0] with "uuid", "part_lower_limit" (above 0) and
  // "file_upper_limit"; false when |text| is not such a reply.
  static bool ParseInitReply(const std::string& text, std::string& uuid, int64_t& partLowerLimit,
                             int64_t& fileUpperLimit);
  // Reads a part reply: "entities"[0] with "part_number" and "part_size".
  static bool ParsePartReply(const std::string& text, int& partNumber, int64_t& partSize);
  // Reads a completion reply: "uri" and "entities"[0] with "share-secret".
  static bool ParseCompleteReply(const std::string& text, std::string& uri, std::string& shareSecret);
  // Appends the part records of a list reply to |parts|; false when no element of "entities"
  // was read whole.
  static bool ParseUploadedParts(const std::string& text, std::vector<XQPartInfo>& parts);

 private:
  friend class test::XQUploadTaskPeer;

  // How one REST request of the upload is sent and judged.
  struct RestCall;
  struct RestResult {
    bool sent = false;     // false: no base URL, nothing was sent
    bool success = false;  // the last status was 200 to 299
    long status = 0;
    std::string response;
    std::string url;
    int detail = 0;
  };
  // Sends |call| with at most two attempts, renewing the token on a first 401 and switching to
  // the backup host after another failure. Once the upload's login has ended nothing is sent,
  // and a reply that comes after it is not judged: both end as not sent.
  RestResult runRest(const RestCall& call, const std::shared_ptr<XQRequestReport>& report);
  // Whether the login the present upload began under has ended.
  bool LoginEnded() const;

  std::mutex mMutex;  // guards mIdle and the choice of the base URL
  const int mTaskNumber;
  int mIdle = 1;
  const std::string mWaitKey;
  XQUploadType mUploadType = XQUploadTypeMessageAttachment;
  XQUploadTaskExtInfo mExtInfo;
  bool mFirstCheckForUploadInParts = false;
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  std::shared_ptr<XQSemaphoreTracker> mTracker;
  std::shared_ptr<XQUploadTaskContext> mContext;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQDatabase> mDatabase;
  std::shared_ptr<CompleteCallback> mCompleteCallback;
  std::shared_ptr<ProgressCallback> mProgressCallback;
  Timeouts mTimeouts;
  std::function<uint64_t()> mLoginGeneration;
  std::atomic<uint64_t> mUploadLogin{0};  // the login generation at the present upload's start
};

}  // namespace tenvik
