// Shared files of a group (upload, list, download, delete) and the announcement of a group or
// chat room. The two transfers report their progress to the caller's callback on its worker.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/group/XQMucManager.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {


namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Builds the function that a transfer calls with total and done, and passes whole percentages on
// to the callback. With a total of 200, done 50 reports 25, while done 51 is 25.5, truncates to 25
// again and is dropped.
std::function<void(double, double)> XQMucManager::transferProgress(
    std::shared_ptr<XQCallback> callback, std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread) {
  // Held through a shared pointer so that copies of the returned function remember the same last
  // percentage, and so that the lambda can change it without being mutable. The start of -1 lets 0
  // percent be reported.
  auto last = std::make_shared<int>(-1);
  return [callback, thread, last](double total, double done) {
    // Before the size is known the platform reports a total of 0: there is no percentage yet.
    if (!(total > 0)) return;
    const double ratio = done * 100 / total;
    // A ratio an int cannot hold has no percentage to give.
    if (!(ratio > std::numeric_limits<int>::min() - 1.0 && ratio < std::numeric_limits<int>::max() + 1.0)) return;
    // The cast cuts off the fraction, so 99.9 gives 99 and 100 appears only once done reaches
    // total. Converting a double outside the int range is undefined, hence the test above; written
    // as a negation, it also turns away NaN.
    const int percent = static_cast<int>(ratio);
    if (percent == *last) return;
    *last = percent;
    callbackProgress(callback, thread, percent);
  };
}

// An empty path passes, as there is no file to look at. A missing file and a file of zero bytes
// both return FILE_INVALID and are told apart only in the log.
int XQMucManager::checkFileValid(const std::string& filePath) {
  if (filePath.empty()) return XQError::EM_NO_ERROR;
  const bool exists = XQPathUtil::isFileExist(filePath);
  if (exists && XQPathUtil::fileSize(filePath) > 0) return XQError::EM_NO_ERROR;
  XQLog::error() << "check local file failed, file is invalid: " << filePath << (exists ? " is empty" : " not exist");
  return XQError::FILE_INVALID;
}

// Orders files newest first. The comparison is strict, as the standard sort algorithms require, so
// files with equal times count as equivalent. Both pointers must be non-null.
bool XQMucManager::sharedFileSort(const std::shared_ptr<XQMucSharedFile>& first,
                                  const std::shared_ptr<XQMucSharedFile>& second) {
  return first->mCreateTime > second->mCreateTime;
}

// Checks the local file, uploads it through a custom send step that reports progress, and lets the
// reader turn the reply into a shared file entry. That entry goes both to the caller through
// sharedFile and into the record; when the upload fails or the reply is refused, neither is
// touched.
void XQMucManager::mucUploadSharedFile(XQMucPrivate* muc, const std::string& filePath,
                                       std::shared_ptr<XQCallback> callback,
                                       std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread,
                                       std::shared_ptr<XQMucSharedFile>& sharedFile, XQError& error,
                                       std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  const int valid = checkFileValid(filePath);
  if (valid != XQError::EM_NO_ERROR) {
    error.setErrorCode(valid, "");
    return;
  }
  const std::string fileName = XQPathUtil::lastPathComponent(filePath);
  // Copied into a local because the send lambda does not capture this.
  const long timeout = mTimeouts.transfer;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/share_files?version=v3"));
  call.reportName = "uploadSharedFile";
  call.extraHeaders.push_back("filename:" + fileName);
  call.logLine = mucrest::retCodeLine("mucUploadSharedFile");
  call.send = [filePath, fileName, timeout, callback, thread](const std::string& url,
                                                              const XQVector<std::string>& headers,
                                                              std::string& response,
                                                              std::unique_ptr<XQHttpRequest>& request) {
    // The request is created in the pointer handed in by the caller of this lambda, so it outlives
    // the lambda.
    request = std::make_unique<XQHttpRequest>(url, headers, filePath, fileName, timeout);
    return request->upload(response, transferProgress(callback, thread));
  };
  // sharedFile is captured by reference and belongs to the caller, so this reader has to run
  // before mucUploadSharedFile returns.
  call.reader = [this, muc, &sharedFile](const std::string& response) {
    constexpr const char* kName = "processMucSharedFileUploadResponse";
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
    if (data == nullptr) return mucrest::refuse(kName, response);
    std::string fileId;
    std::string name;
    uint64_t created = 0;
    uint64_t size = 0;
    XQJsonReader::getString(*data, "file_id", fileId);
    XQJsonReader::getString(*data, "file_name", name);
    XQJsonReader::getUint64(*data, "created", created);
    XQJsonReader::getUint64(*data, "file_size", size);
    // Id, name and creation time are required, and a creation time of 0 stands for a missing one.
    // The size is optional: without file_size the entry is stored with size 0.
    if (fileId.empty() || name.empty() || created == 0) return mucrest::refuse(kName, response);
    // The owner is not read from the reply; the uploader is the current user.
    sharedFile = std::make_shared<XQMucSharedFile>(fileId, name, currentUser(), created, size);
    muc->addSharedFile(sharedFile);
    // The cast gives this return the same type as refuse, int. A lambda with a deduced return type
    // does not compile when its returns differ in type.
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Appends one page of the server's list to files and mirrors it in the record. The first page or
// an unpaged fetch replaces the record's list, and later pages extend it.
void XQMucManager::fetchMucSharedFiles(XQMucPrivate* muc, int pageNum, int pageSize,
                                       std::vector<std::shared_ptr<XQMucSharedFile>>& files, XQError& error,
                                       std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/share_files?version=v3"));
  // Paging is requested only when both numbers are positive; otherwise the path goes out without
  // it. Page 2 with size 20 adds "&pagenum=2&pagesize=20", joined with & because the query was
  // already begun by version.
  if (pageNum > 0 && pageSize > 0) {
    call.path += "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
  }
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "fetchSharedFiles";
  call.logLine = mucrest::retCodeLine("fetchMucSharedFiles");
  call.reader = [muc, pageNum, &files](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataArray(document);
    if (data == nullptr) return mucrest::refuse("processFetchSharedFilesResponse", response);
    for (const auto& element : data->GetArray()) {
      std::string fileId;
      std::string name;
      std::string owner;
      uint64_t created = 0;
      uint64_t size = 0;
      XQJsonReader::getString(element, "file_id", fileId);
      XQJsonReader::getString(element, "file_name", name);
      XQJsonReader::getString(element, "file_owner", owner);
      XQJsonReader::getUint64(element, "created", created);
      XQJsonReader::getUint64(element, "file_size", size);
      // An incomplete entry is left out without failing the page. A missing size is tolerated and
      // stays 0.
      if (fileId.empty() || name.empty() || owner.empty() || created == 0) continue;
      files.push_back(std::make_shared<XQMucSharedFile>(fileId, name, owner, created, size));
    }
    // Covers page 1 as well as the unpaged values 0 and below. files is not cleared beforehand, so
    // entries the caller left in it reach the record too.
    if (pageNum < 2) {
      // Hands over a copy of the vector so that the caller's files keeps its entries; both vectors
      // share the same file objects.
      muc->setSharedFiles(std::vector<std::shared_ptr<XQMucSharedFile>>(files));
    } else {
      muc->addSharedFiles(files);
    }
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Places the temporary file in the folder of the final one, so that the later rename stays within
// one folder. "/data/a.txt" gives "/data/tmp_a.txt", "a.txt" gives "tmp_a.txt" and "/a.txt" gives
// "/tmp_a.txt".
std::string XQMucManager::temporaryDownloadPath(const std::string& savePath) {
  const std::string name = "tmp_" + XQPathUtil::lastPathComponent(savePath);
  // A bare file name lies in the current folder, and so does its temporary file (never at the
  // file-system root, which a rename may not reach from there).
  if (savePath.find_first_of("/\\") == std::string::npos) return name;
  // A file directly under the root has an empty folder before its "/": the root again.
  return XQPathUtil::filePath(savePath) + "/" + name;
}

// Downloads into a temporary file beside savePath and renames it once the transfer has succeeded,
// so a partial body is not written under the final name. The written flag links the send step, the
// reader and the cleanup at the end.
void XQMucManager::mucDownloadSharedFiles(XQMucPrivate* muc, const std::string& fileId, const std::string& savePath,
                                          std::shared_ptr<XQCallback> callback,
                                          std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread, XQError& error,
                                          std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  const std::string tempPath = temporaryDownloadPath(savePath);
  const long timeout = mTimeouts.transfer;
  // The file may not grow past the size the group's file list gave for it.
  uint64_t declared = 0;
  // The lookup and the read of the size happen under the list's own lock, so the entry cannot be
  // removed in between by code using that lock. An unlisted file or a null entry leaves declared
  // at 0.
  muc->mSharedFiles.runLocked([&] {
    auto listed = muc->mSharedFiles.find(fileId);
    if (listed != muc->mSharedFiles.end() && listed->second) declared = listed->second->mFileSize;
  });
  // The limit is applied before the cast because an unsigned size above INT64_MAX would not fit
  // the signed type. Half the maximum can even be doubled without overflowing.
  const int64_t maximumBytes =
      XQHttpRequest::downloadCapFor(static_cast<int64_t>(std::min<uint64_t>(declared, INT64_MAX / 2)));
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/share_files/" + XQStringUtil::urlPathSegment(fileId) + "?version=v3"));
  call.reportName = "downloadSharedFiles";
  call.logLine = mucrest::retCodeLine("mucDownloadSharedFiles");
  // Whether the temporary file holds a body this download wrote and no rename has taken yet.
  bool written = false;
  // The response parameter is unnamed because the body goes to the temporary file, not into a
  // string.
  call.send = [tempPath, timeout, maximumBytes, callback, thread, &written](const std::string& url,
                                                                           const XQVector<std::string>& headers,
                                                                           std::string&,
                                                                           std::unique_ptr<XQHttpRequest>& request) {
    request = std::make_unique<XQHttpRequest>(url, headers, tempPath, timeout);
    // Has to be set before download starts, or the limit would come too late for this transfer.
    request->setMaximumDownloadBytes(maximumBytes);
    const long status = request->download(transferProgress(callback, thread));
    // Only a 2xx answer moves a body into the temporary file.
    written = XQHttpRequest::isSuccessStatus(status);
    return status;
  };
  call.reader = [tempPath, savePath, &written](const std::string&) {
    // On failure written stays true, which makes the cleanup after run delete the temporary file.
    if (!XQPathUtil::renameFile(tempPath, savePath)) return static_cast<int>(XQError::FILE_DOWNLOAD_FAILED);
    // After the rename nothing is left under the temporary name; without this reset the cleanup
    // would try to remove it and log an error.
    written = false;
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  // Both lambdas hold a reference to the local flag, which is read right after this call, so run
  // must be finished with them when it returns.
  run(call, error, std::move(report));
  // A body never put in place (its rename failed, or the login ended before it was read) would
  // stay beside the save path for good.
  if (written && ::unlink(tempPath.c_str()) != 0) {
    XQLog::error() << "mucDownloadSharedFiles: the temporary file could not be removed";
  }
}

// Removes the entry from the record only after the server has confirmed the deletion of exactly
// this file.
void XQMucManager::mucDeleteSharedFile(XQMucPrivate* muc, const std::string& fileId, XQError& error,
                                       std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/share_files/" + XQStringUtil::urlPathSegment(fileId) + "?version=v3"));
  call.method = "DELETE";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "deleteSharedFile";
  call.logLine = mucrest::retCodeLine("mucDeleteSharedFile");
  call.reader = [muc, fileId](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
    std::string replied;
    // The order matters: getString fills replied before it is compared. A reply naming another
    // file is refused even if its result is true.
    if (data == nullptr || !XQJsonReader::getString(*data, "file_id", replied) || replied != fileId ||
        !mucrest::isTrue(*data, "result")) {
      return mucrest::refuse("processMucSharedFileDeleteResponse", response);
    }
    muc->removeSharedFile(fileId);
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Reads the announcement into both the record and the caller's string. A data member without a
// text under announcement still counts as success and changes neither of them.
void XQMucManager::fetchMucAnnouncement(XQMucPrivate* muc, std::string& announcement, XQError& error,
                                        std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/announcement?version=v3"));
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "fetchAnnouncement";
  call.logLine = mucrest::retCodeLine("fetchMucAnnouncement");
  call.reader = [muc, &announcement](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), "data");
    if (data == nullptr) return mucrest::refuse("processGetAnnouncementResponse", response);
    std::string text;
    if (XQJsonReader::getString(*data, "announcement", text)) {
      {
        // The lock covers just the write to the record; the caller's string needs no protection
        // from the record's mutex.
        Lock lock(muc->mMutex);
        muc->mMucAnnouncement = text;
      }
      // The text may be moved only now, after the record has taken its copy.
      announcement = std::move(text);
    }
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

// Sends the new text and stores it once the reply holds result = true. The reader keeps its own
// copy of the text, as it does not take it from the reply.
void XQMucManager::updateMucAnnouncement(XQMucPrivate* muc, const std::string& announcement, XQError& error,
                                         std::shared_ptr<XQRequestReport> report) {
  if (!checkMuc(muc, error)) return;
  RestCall call;
  call.path = getUrlAppendMultiResource(mucPath(muc, "/announcement?version=v3"));
  call.method = "POST";
  call.timeout = mTimeouts.shortRequest;
  call.reportName = "updateAnnouncement";
  call.body["announcement"] = XQAttributeValue(announcement);
  call.logLine = mucrest::retCodeLine("updateMucAnnouncement");
  call.reader = [muc, announcement](const std::string& response) {
    XQJsonReader::Document document;
    const rapidjson::Value* data = nullptr;
    if (XQJsonReader::parse(response, document)) data = mucrest::dataObject(document);
    if (data == nullptr || !mucrest::isTrue(*data, "result")) {
      return mucrest::refuse("processUpdateAnnouncementResponse", response);
    }
    Lock lock(muc->mMutex);
    muc->mMucAnnouncement = announcement;
    return static_cast<int>(XQError::EM_NO_ERROR);
  };
  run(call, error, std::move(report));
}

}  // namespace tenvik
