/*
 * Takes one file through an upload in parts: a decision step compares its size with local and
 * server limits and resumes a stored upload or opens a new one, a plan step cuts it into numbered
 * parts, and a supervisor loop sends them. All steps share one context, which is filled before
 * part tasks start and cleared only after they have ended. The supervisor alone hands out parts,
 * counts them and frees slots; a queue thread reads and sends its part, then reports through the
 * slot's finished flag, under the slot's mutex, and the tracker. A failed part ends the upload
 * rather than being sent again.
 */
#include "src/upload/XQUploadTask.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <new>

#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

const char* const UPLOADINPARTS_IDENTIFIER = "UPLOADINPARTS_IDENTIFIER*";

namespace {

// Whether a file of |fileSize| bytes is too small for parts of |partLimit|: 1.5 parts or less,
// compared in single precision.
bool fitsNormalUpload(int64_t partLimit, int64_t fileSize) {
  // The comparison includes the boundary: with the default limit of 5242880 a file of 7864320
  // bytes still goes the normal way. A float holds 24 significant bits, so sizes above 16 MiB may
  // be rounded before they are compared.
  return static_cast<float>(partLimit) * 1.5f >= static_cast<float>(fileSize);
}

}  // namespace

// The wait key joins the prefix and the number, so task 1 waits on "UPLOADINPARTS_IDENTIFIER*1";
// part threads must notify that same key. The queue gets kMaxPartThreads threads, the same bound
// that GetPartUploadThreadNum puts on the slots.
XQUploadTask::XQUploadTask(int taskNumber, std::shared_ptr<XQConfigManager> configManager,
                           std::shared_ptr<XQDatabase> database, std::function<uint64_t()> loginGeneration)
    : mTaskNumber(taskNumber),
      mWaitKey(std::string(UPLOADINPARTS_IDENTIFIER) + std::to_string(taskNumber)),
      mTaskQueue(XQTaskQueue::create(kMaxPartThreads, "UploadTaskQueue")),
      mTracker(std::make_shared<XQSemaphoreTracker>()),
      mContext(std::make_shared<XQUploadTaskContext>()),
      mConfigManager(std::move(configManager)),
      mDatabase(std::move(database)),
      mLoginGeneration(std::move(loginGeneration)) {
  mTaskQueue->setLogFunction([](const std::string& text) { XQLog::info() << text; });
}

XQUploadTask::~XQUploadTask() {
  // The part threads go first: they use the context, the tracker and this task.
  mTaskQueue.reset();
  // With the threads gone no raw slot pointer is in use any more, so the slots and their streams
  // can be destroyed.
  ResetUploadContext();
}

bool XQUploadTask::IsIdle() {
  std::lock_guard<std::mutex> guard(mMutex);
  return mIdle == 1;
}

void XQUploadTask::SetIdle(int idle) {
  std::lock_guard<std::mutex> guard(mMutex);
  mIdle = idle;
}

void XQUploadTask::SetUploadCompleteCallBackPtr(std::shared_ptr<CompleteCallback> callback) {
  mCompleteCallback = std::move(callback);
}

void XQUploadTask::SetUploadProgressCallBackPtr(std::shared_ptr<ProgressCallback> callback) {
  mProgressCallback = std::move(callback);
}

void XQUploadTask::SetUploadType(XQUploadType type) { mUploadType = type; }

void XQUploadTask::SetUploadTaskExtInfo(const XQUploadTaskExtInfo* info) {
  // The facts are copied, so the caller's object need not outlive this call.
  if (info != nullptr) mExtInfo = *info;
}

void XQUploadTask::SetFirstCheckForUploadInParts(bool first) { mFirstCheckForUploadInParts = first; }

void XQUploadTask::SetTimeouts(const Timeouts& timeouts) { mTimeouts = timeouts; }

// ---- Decision ----------------------------------------------------------------------------------

int XQUploadTask::CheckAndUploadFileInParts(const std::string& path, std::shared_ptr<XQRequestReport> report) {
  // This exit comes before the context or the login generation is touched, so only the idle flag
  // needs restoring.
  if (path.empty()) {
    SetIdle(1);
    return 2;
  }
  // The generation is taken before the first request, so that a login change during any later step
  // can be noticed by comparing with it.
  if (mLoginGeneration) mUploadLogin = mLoginGeneration();
  std::shared_ptr<XQUploadInfo> record;
  std::vector<XQPartInfo> parts;
  const int check = CanUploadInParts(path, record, parts, report);
  int result = 0;
  // Only 405 becomes 3, the "too large" result; -1 and other codes from 2 up become -1. A check of
  // 0 matches no branch and leaves the result at 0, the normal way.
  if (check == -1 || check >= 2) {
    result = check == 405 ? 3 : -1;
  } else if (check == 1) {
    if (UploadFileInParts(path, record, parts, report)) {
      // Completion is asked for only after UploadFileInParts has returned true, and before the
      // reset below clears the context that describes the current upload.
      result = Rest_CompleteUploadPart(record->uuid, report) == 0 ? 1 : -1;
    } else {
      result = -1;
    }
  }
  // UploadFileInParts returns only when no part is still being read or sent, so the slots may be
  // destroyed here. The reset must come before SetIdle(1): once the task shows as idle it may be
  // given another file, whose plan uses the same context.
  ResetUploadContext();
  SetIdle(1);
  return result;
}

int64_t XQUploadTask::GetLocalPartLowerLimit() {
  const auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  // A missing manager, missing configs or a limit of 0 or less all fall through to the default.
  if (configs && configs->uploadPartLowerLimit > 0) return configs->uploadPartLowerLimit;
  return kDefaultPartLowerLimit;
}

bool XQUploadTask::IsUploadInfoExpired(const std::shared_ptr<XQUploadInfo>& record) {
  if (!record) return true;
  // Both times are in milliseconds and the limit is 20 minutes: an age of 1199999 is still
  // resumed, exactly 1200000 is expired. A creation time ahead of the clock gives a negative age
  // and counts as fresh.
  if (XQTimeUtil::intTimestamp() - record->createTime < kUploadInfoExpireMs) return false;
  XQLog::debug() << "IsUploadInfoExpired,  uploadInfo is expired " << kUploadInfoExpireMs << "(ms) for file: "
                 << record->filePath;
  return true;
}

int XQUploadTask::CanUploadInParts(const std::string& path, std::shared_ptr<XQUploadInfo>& record,
                                   std::vector<XQPartInfo>& parts, std::shared_ptr<XQRequestReport> report) {
  const int64_t localLimit = GetLocalPartLowerLimit();
  const int64_t fileSize = XQPathUtil::fileSize(path);
  // Without a database there is no record, so the file is treated as one never begun before.
  record = mDatabase ? mDatabase->getUploadInfoByFilePath(path) : nullptr;

  if (record && !IsUploadInfoExpired(record)) {
    const int fetched = Rest_FetchUploadedParts(path, record->uuid, parts, report);
    XQLog::debug() << "CanUploadInParts fetchRet: " << fetched;
    // 0 means the list was read and 400 leads to a new upload. Any other result fails the call
    // here, before the abort and removal below, rather than opening a second upload beside the
    // stored one.
    if (fetched != 0 && fetched != 400) return -1;
    // The parts on the server belong to the file as it was when the upload opened: a file
    // written since then, or whose size no longer fits the parts, starts over.
    if (fetched == 0 && IsFileUnchangedForUpload(path, *record, parts)) return 1;
    if (fetched == 0) {
      XQLog::error() << "CanUploadInParts file changed since its upload opened, start over: " << path;
      Rest_AbortUploadPart(path, record->uuid, report);
      // The removal does not look at the abort's result, so the outdated record is dropped from
      // the store even when the server could not be told.
      if (mDatabase) mDatabase->removeUploadInfoByFilePath(path);
    }
    record.reset();
    parts.clear();  // the server dropped the upload and the list request its record: start anew
  } else if (!record) {
    // The flag works once: it skips the local size test for one file without a record, so that the
    // limits in the server's start reply decide, and then clears itself. Files with an expired or
    // discarded record skip the local test too.
    if (mFirstCheckForUploadInParts) {
      XQLog::debug() << "CanUploadInParts mFirstCheckForUploadInParts: " << mFirstCheckForUploadInParts;
      mFirstCheckForUploadInParts = false;
    } else if (fitsNormalUpload(localLimit, fileSize)) {
      XQLog::debug() << "CanUploadInParts fileSize: " << fileSize << ", partLowLimit" << localLimit
                     << ", use normal upload";
      return 0;
    }
  }
  // An expired record stays in the store; the new upload's record is then held in memory only.
  const int initRet = Rest_InitUploadTaskInParts(path, record, report);
  if (initRet != 0) {
    XQLog::debug() << "CanUploadInParts initRet: " << initRet;
    // An upload whose login ended fails: the normal way would send the file under the next login.
    return LoginEnded() ? -1 : 0;
  }
  // The upload is already open on the server at this point, so each refusal below aborts it before
  // returning.
  if (fileSize > record->fileUpperLimit) {
    XQLog::error() << "CanUploadInParts fileSize: " << fileSize << ", serverFileUpperLimit:" << record->fileUpperLimit
                   << ", filesize beyond limit. Not upload.";
    Rest_AbortUploadPart(path, record->uuid, report);
    return 405;
  }
  // The size test is repeated because the server's limit may differ from the local one. A 9 MiB
  // file passes a local limit of 5 MiB (9 > 7.5), but if the server answers 8 MiB it goes the
  // normal way (9 <= 12).
  if (fitsNormalUpload(record->partLowerLimit, fileSize)) {
    XQLog::debug() << "CanUploadInParts fileSize: " << fileSize << ", serverPartLowerLimit:"
                   << record->partLowerLimit << ", filesize less than Partlimit. Use nomal upload.";
    Rest_AbortUploadPart(path, record->uuid, report);
    return LoginEnded() ? -1 : 0;
  }
  XQLog::debug() << "CanUploadInParts will upload in parts.";
  return 1;
}

bool XQUploadTask::IsFileUnchangedForUpload(const std::string& path, const XQUploadInfo& record,
                                            const std::vector<XQPartInfo>& parts) {
  struct stat status {};
  // A file that is gone fails later, when the plan cannot open it.
  if (::stat(path.c_str(), &status) != 0) return true;
  // Seconds and nanoseconds are joined into milliseconds, the unit of createTime: 12 s and
  // 345678901 ns give 12345. Anything finer is cut off, and a file written in the same millisecond
  // as createTime counts as unchanged.
  const int64_t modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
  if (modified > record.createTime) return false;
  // This needs its own test, because with an empty part list the loop below would have nothing to
  // reject.
  if (record.partLowerLimit <= 0) return false;
  int64_t partSize = 0;
  int64_t finalPartSize = 0;
  const int total = CalcTotalUploadPartNum(static_cast<int64_t>(status.st_size), record.partLowerLimit, partSize,
                                           finalPartSize);
  for (const XQPartInfo& part : parts) {
    // Sizes are checked by position. For 12000000 bytes in parts of 5242880 the plan has 3 parts:
    // parts 1 and 2 must be 5242880 bytes and part 3 must be 1514240. An empty list passes, and
    // the upload then resumes from part 1.
    if (part.partNumber < 1 || part.partNumber > total) return false;
    if (part.partSize != (part.partNumber == total ? finalPartSize : partSize)) return false;
  }
  return true;
}

// ---- Plan --------------------------------------------------------------------------------------

int XQUploadTask::CalcTotalUploadPartNum(int64_t fileSize, int64_t partSize, int64_t& realPartSize,
                                         int64_t& finalPartSize) {
  int count = 0;
  realPartSize = partSize;
  finalPartSize = 0;
  // A part size of 0 or less skips the division and yields a count of 0, which
  // InitUploadTaskContext refuses.
  if (partSize > 0) {
    // Part numbers are ints: a plan of more parts than an int counts is no plan.
    const int64_t parts = fileSize <= 0 ? 0 : fileSize / partSize + (fileSize % partSize != 0 ? 1 : 0);
    count = parts <= std::numeric_limits<int>::max() ? static_cast<int>(parts) : 0;
    finalPartSize = fileSize % partSize;
    // A remainder of 0 means the last part is a full one: 10485760 bytes in parts of 5242880 give
    // 2 parts and a final size of 5242880, not 0. An empty file also gets a full final size, but
    // its count is 0.
    if (finalPartSize <= 0) finalPartSize = partSize;
  }
  XQLog::debug() << "CalcTotalUploadPartNum, partNum:" << count << "; fileSize: " << fileSize
                 << "; partSize: " << partSize << "; realPartSize: " << realPartSize
                 << " ;finalPartSize: " << finalPartSize;
  return count;
}

int XQUploadTask::GetPartUploadThreadNum(int n) { return std::min(n, kMaxPartThreads); }

bool XQUploadTask::InitUploadTaskContext(const std::string& path, std::shared_ptr<XQUploadInfo> record,
                                         const std::vector<XQPartInfo>& parts) {
  if (path.empty() || !record) return false;
  // Slots are appended and later looked up as number minus one, so the list has to be empty before
  // new ones are made. Resetting first also closes the streams of an earlier plan.
  ResetUploadContext();
  XQUploadTaskContext& context = *mContext;
  context.uploadInfo = record;
  context.uploadedParts = parts;
  context.filePath = path;
  context.fileSize = XQPathUtil::fileSize(path);
  XQLog::error() << "InitUploadTaskContext filesize: " << context.fileSize;
  // Without a positive part size there is no plan, and an empty (or vanished) file has no part
  // to send.
  if (record->partLowerLimit <= 0 || context.fileSize <= 0) {
    XQLog::error() << "InitUploadTaskContext failed, partSize: " << record->partLowerLimit
                   << "; fileSize: " << context.fileSize;
    return false;
  }
  context.totalPartNumber =
      CalcTotalUploadPartNum(context.fileSize, record->partLowerLimit, context.partSize, context.finalPartSize);
  if (context.totalPartNumber <= 0) {
    XQLog::error() << "InitUploadTaskContext failed, no plan of parts of " << record->partLowerLimit
                   << " bytes for fileSize: " << context.fileSize;
    return false;
  }
  context.lastProgress = 0;
  // Part numbers start at 1. The cursor is 0 after a reset, which GetUploadablePart reads as "no
  // plan".
  context.nextPartCursor = 1;
  // The slot count follows the whole plan, parts already on the server included, so 2 parts get 2
  // slots and 12 parts get 4.
  context.threadNumber = GetPartUploadThreadNum(context.totalPartNumber);
  if (!InitUploadParts(context.totalPartNumber, parts)) return false;
  // Only the distinct parts of the plan count as done: a listed part repeated or outside the
  // plan must not make the upload look complete while a part is missing.
  context.uploadedPartCount = static_cast<int>(std::count(context.partStates.begin(), context.partStates.end(), 1));
  return InitPartUploadTaskContexts(context.threadNumber);
}

bool XQUploadTask::InitUploadParts(int total, const std::vector<XQPartInfo>& parts) {
  XQUploadTaskContext& context = *mContext;
  context.partStates.clear();
  // Repeated entries count here as well, so a list longer than the plan is refused even if its
  // distinct numbers would fit.
  if (static_cast<int64_t>(parts.size()) > total) {
    XQLog::error() << "InitUploadParts failed, totalPartNum: " << total
                   << " less than uploadedParts.size: " << parts.size();
    return false;
  }
  // The part size is the server's: a tiny one asks for a state per byte of a large file, which
  // may not fit in memory. Such a plan fails like any other, and the task is free again.
  try {
    context.partStates.assign(static_cast<size_t>(std::max(total, 0)), 0);
  } catch (const std::bad_alloc&) {
    XQLog::error() << "InitUploadParts failed, no memory for the states of " << total << " parts";
    return false;
  }
  for (const XQPartInfo& part : parts) {
    if (part.partNumber > total) {
      XQLog::error() << "InitUploadParts error, uploadedPartId: " << part.partNumber
                     << " bigger than totalPartNum: " << total;
      continue;
    }
    // A number below 1 would index before the start of the vector. Repeats are harmless to the
    // states: parts 1, 1 and 3 of a plan of 4 give 1, 0, 1, 0, which the caller counts as 2 done.
    if (part.partNumber < 1) continue;
    context.partStates[static_cast<size_t>(part.partNumber - 1)] = 1;
  }
  return true;
}

bool XQUploadTask::InitPartUploadTaskContexts(int n) {
  if (n <= 0) return true;
  XQUploadTaskContext& context = *mContext;
  for (int number = 1; number <= n; ++number) {
    // Each slot has its own stream because parts are read at the same time from different offsets,
    // and a shared stream has only one read position. If an open fails, the slots already made
    // stay in the context until the next reset.
    auto slot = std::make_unique<XQPartUploadTaskContext>(number);
    slot->stream.open(context.filePath, std::ios::in | std::ios::binary);
    if (!slot->stream.is_open()) {
      XQLog::error() << "InitPartUploadTaskContexts failed, open file failed: " << context.filePath;
      return false;
    }
    context.partContexts.push_back(std::move(slot));
  }
  return true;
}

void XQUploadTask::ResetUploadContext() {
  // The context object stays and only its contents go. No part task may be running when this is
  // called, since a task holds a raw pointer to its slot and reads the part size from the context.
  XQUploadTaskContext& context = *mContext;
  context.uploadInfo.reset();
  context.uploadedParts.clear();
  context.filePath.clear();
  context.fileSize = 0;
  context.partSize = 0;
  context.uploadedPartCount = 0;
  context.totalPartNumber = 0;
  context.lastProgress = 0;
  context.finalPartSize = 0;
  context.nextPartCursor = 0;
  context.threadNumber = 0;
  context.partStates.clear();
  context.partContexts.clear();  // closes the files
}

// ---- Parts -------------------------------------------------------------------------------------

XQPartUploadTaskContext* XQUploadTask::GetAvailablePartUploadTaskContext() {
  for (const auto& slot : mContext->partContexts) {
    std::lock_guard<std::mutex> guard(slot->mutex);
    // The lock ends with this return, yet the slot stays free until AddPartUploadTask claims it,
    // because only the supervisor's thread sets or clears the busy flag.
    if (slot->busy == 0) return slot.get();
  }
  return nullptr;
}

std::pair<int, int64_t> XQUploadTask::GetUploadablePart() {
  XQUploadTaskContext& context = *mContext;
  const int count = static_cast<int>(context.partStates.size());
  if (context.nextPartCursor - 1 >= count || context.nextPartCursor < 1) return {0, 0};
  // The cursor only moves forward, so a part is not offered again even if sending it failed. With
  // states 1, 0, 1, 0 the calls return part 2, then part 4, then (0, 0).
  for (int number = context.nextPartCursor; number <= count; ++number) {
    if (context.partStates[static_cast<size_t>(number - 1)] != 0) continue;
    const int64_t size = number == context.totalPartNumber ? context.finalPartSize : context.partSize;
    context.nextPartCursor = number + 1;
    return {number, size};
  }
  return {0, 0};
}

void XQUploadTask::AddPartUploadTask(std::shared_ptr<XQRequestReport> report) {
  // The slot is looked for before the part is taken: GetUploadablePart advances the cursor, so
  // taking a part with no free slot would lose it.
  XQPartUploadTaskContext* slot = GetAvailablePartUploadTaskContext();
  if (slot == nullptr) return;
  const auto [number, size] = GetUploadablePart();
  if (number < 1 || size < 1) return;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    // Busy is set before the task is queued, so the next call in the same pass cannot pick this
    // slot, and IsAllPartUploadTaskStopped counts the part as running even while it waits in the
    // queue.
    slot->busy = 1;
  }
  const bool queued = mTaskQueue->tryAddTask(
      [this, slot, number = number, size = size, report] { ExcutePartUploadTask(slot, number, size, report); });
  if (!queued) {
    // No thread took the part: it counts as a failed part, so the upload ends instead of waiting
    // for a part task that never runs.
    std::lock_guard<std::mutex> guard(slot->mutex);
    // Nothing is notified in this case; the supervisor finds the flag once its wait times out, or
    // earlier if another part ends.
    slot->finished = 1;
    slot->result = -1;
  }
}

int64_t XQUploadTask::ExcutePartUploadTask(XQPartUploadTaskContext* slot, int partNumber, int64_t partSize,
                                           std::shared_ptr<XQRequestReport> report) {
  slot->partNumber = partNumber;
  slot->partSize = partSize;
  XQLog::debug() << "ExcutePartUploadTask, contextId: " << slot->contextNumber << "; partId: " << partNumber
                 << "; partSize: " << partSize;
  std::string bytes;
  int64_t read = 0;
  int64_t result = -1;
  // The offset uses the plan's regular part size, not this part's own size, since the last part
  // may be shorter: with parts of 5242880, part 3 starts at 10485760 even if it holds 1514240
  // bytes. The cast comes before the multiplication so that the product is formed in 64 bits.
  const int64_t offset = static_cast<int64_t>(partNumber - 1) * mContext->partSize;
  if (!XQPathUtil::readPartOfFile(slot->stream, offset, partSize, bytes, read)) {
    XQLog::error() << "ExcutePartUploadTask: read content failed, contextId: " << slot->contextNumber
                   << "; partId: " << partNumber << "; partSize: " << partSize;
  } else if (read != partSize || read <= 0) {
    XQLog::error() << "ExcutePartUploadTask: read len has error, contextId: " << slot->contextNumber
                   << "; partId: " << partNumber << "; read len: " << read
                   << " is not equal with partSize : " << partSize;
  } else {
    XQLog::debug() << "ExcutePartUploadTask, already read data: contextId: " << slot->contextNumber
                   << "; partId: " << partNumber << "; dataLen: " << read;
    const std::string uuid = mContext->uploadInfo ? mContext->uploadInfo->uuid : std::string();
    result = Rest_UploadPart(slot->contextNumber, uuid, partNumber, bytes, read, report);
  }
  int contextNumber = 0;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    // Finished and result are set under one lock, so the supervisor cannot see a finished part
    // with an old result. The slot number is copied in the same block because the supervisor may
    // reset the slot, or destroy it, as soon as the lock is released.
    slot->finished = 1;
    slot->result = result;
    contextNumber = slot->contextNumber;
  }
  // From here on the slot belongs to the supervisor again.
  mTracker->notify(mWaitKey, contextNumber);
  return result;
}

int XQUploadTask::CalcUploadProgress() {
  const XQUploadTaskContext& context = *mContext;
  if (context.totalPartNumber <= 0) return 0;
  int64_t sum = 0;
  const size_t slots = std::min(static_cast<size_t>(std::max(context.threadNumber, 0)), context.partContexts.size());
  for (size_t index = 0; index < slots; ++index) {
    XQPartUploadTaskContext& slot = *context.partContexts[index];
    std::lock_guard<std::mutex> guard(slot.mutex);
    sum += slot.progress;
  }
  // Each part is worth 100 points. With 3 parts, one done and two running at 50 and 25, the result
  // is (100 + 75) * 100 / 300 = 58, rounded down.
  return static_cast<int>((100 * static_cast<int64_t>(context.uploadedPartCount) + sum) * 100 /
                          (100 * static_cast<int64_t>(context.totalPartNumber)));
}

void XQUploadTask::UpdateUploadPartProgress(int contextNumber, int percent) {
  const auto& slots = mContext->partContexts;
  // Slot numbers start at 1 while the list starts at 0; a number outside the slots is ignored.
  if (contextNumber < 1 || contextNumber > static_cast<int>(slots.size())) return;
  XQPartUploadTaskContext& slot = *slots[static_cast<size_t>(contextNumber - 1)];
  std::lock_guard<std::mutex> guard(slot.mutex);
  slot.progress = percent;
}

bool XQUploadTask::IsAllPartUploadTaskStopped() {
  for (const auto& slot : mContext->partContexts) {
    std::lock_guard<std::mutex> guard(slot->mutex);
    // A part that has finished but has not yet been collected by the supervisor counts as stopped.
    if (slot->busy != 0 && slot->finished == 0) return false;
  }
  return true;
}

XQPartUploadTaskContext* XQUploadTask::ResetPartUploadTaskContext(int contextNumber) {
  const auto& slots = mContext->partContexts;
  if (contextNumber < 1 || contextNumber > static_cast<int>(slots.size())) return nullptr;
  XQPartUploadTaskContext* slot = slots[static_cast<size_t>(contextNumber - 1)].get();
  std::lock_guard<std::mutex> guard(slot->mutex);
  // The stream and the slot number are left alone, so the next part reuses the open file. Clearing
  // the progress keeps a collected part from counting twice, once in its slot and once in the done
  // count.
  slot->busy = 0;
  slot->partNumber = 0;
  slot->partSize = 0;
  slot->progress = 0;
  slot->result = 0;
  slot->finished = 0;
  return slot;
}

bool XQUploadTask::UploadFileInParts(const std::string& path, std::shared_ptr<XQUploadInfo> record,
                                     const std::vector<XQPartInfo>& parts, std::shared_ptr<XQRequestReport> report) {
  if (!InitUploadTaskContext(path, record, parts)) {
    XQLog::error() << "UploadFileInParts failed to InitUploadTaskContext";
    return false;
  }
  XQUploadTaskContext& context = *mContext;
  // When the server already holds every part there is nothing to send, and the caller goes
  // straight to completion.
  if (context.uploadedPartCount >= context.totalPartNumber) return true;
  // Each pass starts thread number - 1 part tasks, and at least one, so that a plan of a single
  // part sends it too.
  const auto startParts = [&] {
    // With 4 slots the first pass starts 3 parts and a later pass can fill the fourth. Extra calls
    // do nothing when no slot is free or no part is left.
    const int starts = std::max(context.threadNumber - 1, 1);
    for (int i = 0; i < starts; ++i) AddPartUploadTask(report);
  };
  startParts();
  bool error = false;
  for (;;) {
    int code = 0;
    // Progress is told both while parts are under way (the wait timed out) and as each part ends,
    // so a fast link that never lets the wait time out still reports it.
    mTracker->wait(mWaitKey, code, mTimeouts.passWait);
    for (const auto& slot : context.partContexts) {
      int finished = 0;
      int64_t result = 0;
      int number = 0;
      {
        // The values are copied and the lock released before ResetPartUploadTaskContext is called,
        // because that method locks the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> guard(slot->mutex);
        finished = slot->finished;
        result = slot->result;
        number = slot->contextNumber;
      }
      if (finished != 1) continue;
      if (result == 0) {
        ++context.uploadedPartCount;
      } else {
        error = true;
      }
      ResetPartUploadTaskContext(number);
    }
    const int progress = CalcUploadProgress();
    // The computed value can fall, for instance when a failed part's progress is cleared, so only
    // a rise is passed on. The first report of a resumed upload already includes the parts found
    // on the server.
    if (progress > context.lastProgress) {
      context.lastProgress = progress;
      if (mProgressCallback && *mProgressCallback) (*mProgressCallback)(progress);
    }
    if (context.uploadedPartCount >= context.totalPartNumber) {
      XQLog::debug() << "UploadFileInParts successfully uploaded all parts.";
      return true;
    }
    if (error) {
      // After a failure no new part is started, but the loop keeps collecting until the running
      // ones end, since they still use the slots that the caller will destroy.
      if (IsAllPartUploadTaskStopped()) {
        XQLog::debug() << "UploadFileInParts find error and quit.";
        return false;
      }
      continue;
    }
    // Slots freed in this pass are filled again with the next parts of the plan.
    startParts();
  }
}

}  // namespace tenvik
