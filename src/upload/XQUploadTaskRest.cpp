// The REST requests of an upload in parts, all under "/sdk/chatfiles/part-upload" of the REST
// host: start, part, list, completion and abort.
#include <rapidjson/document.h>

#include "foundation/XQError.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"
#include "src/upload/XQUploadTask.h"

namespace tenvik {

namespace {

constexpr char kPartUploadPath[] = "/sdk/chatfiles/part-upload";

// The first element of the non-empty array "entities" of |root| when it is an object, else null.
const rapidjson::Value* firstEntity(const rapidjson::Value& root) {
  // The returned pointer refers into the parsed document, so the document must outlive each use of
  // it.
  const rapidjson::Value* entities = XQJsonReader::arrayMember(root, "entities");
  if (entities == nullptr || !entities->IsArray() || entities->Empty()) return nullptr;
  const rapidjson::Value& first = (*entities)[0];
  return first.IsObject() ? &first : nullptr;
}

}  // namespace

// What one request of an upload hands to runRest: the parts of the URL and headers, plus hooks
// that replace or extend the common steps. The hooks capture locals of the calling method by
// reference; that holds because runRest calls them before it returns and the RestCall does not
// outlive the method.
struct XQUploadTask::RestCall {
  std::string name;
  std::string method;
  std::string suffix;
  std::vector<std::string> extraHeaders;
  // What the line before the first attempt adds after the URL.
  std::string baseLineTail;
  // The start of the line after each attempt, before the URL.
  std::string attemptLineHead;
  // Sends one attempt over |request| into |response| and returns the status; empty: the method.
  std::function<long(XQHttpRequest& request, std::string& response)> send;
  // Logs a failed |status| with |response|; empty: the two usual error lines.
  std::function<void(long status, const std::string& response)> logFailure;
  // The request's own statuses: true when |status| stops the request (|detail| then set).
  std::function<bool(long status, int& detail)> ownStatus;
};

// Takes mMutex, so a caller must not hold it already. An empty text means no request can be made:
// no configuration manager, no host, or an upload type other than a message attachment.
std::string XQUploadTask::GetUploadBaseUrl(bool switchHost) {
  std::lock_guard<std::mutex> guard(mMutex);
  const std::string base = mConfigManager ? mConfigManager->restBaseUrl(true, switchHost) : std::string();
  if (base.empty() || mUploadType != XQUploadTypeMessageAttachment) return std::string();
  return base + kPartUploadPath;
}

// Compares the login generation of now with the one kept in mUploadLogin. Without a generation
// function the login counts as still running.
bool XQUploadTask::LoginEnded() const {
  if (!mLoginGeneration || mLoginGeneration() == mUploadLogin) return false;
  XQLog::error() << "the login the upload began under has ended: upload stopped";
  return true;
}

// Sends one request in at most two attempts, since both ways to a second attempt set retried. A
// 401 first renews the token and repeats the same URL; another failure moves to the backup host.
// For example, 503 and then 200 from the backup is a success, while 503 and then 401 ends with
// USER_AUTHENTICATION_FAILED without a token renewal. When sent is false the callers return -1 at
// once and neither parse a reply nor touch the store.
XQUploadTask::RestResult XQUploadTask::runRest(const RestCall& call, const std::shared_ptr<XQRequestReport>& report) {
  RestResult result;
  const std::string base = GetUploadBaseUrl(false);
  if (base.empty()) {
    result.status = -1;
    return result;
  }
  result.sent = true;
  result.url = base + call.suffix;
  XQLog::debug() << call.name << ": baseUrl: " << result.url << call.baseLineTail;

  XQVector<std::string> headers;
  // The manager is not null here, because GetUploadBaseUrl gives an empty base without one and the
  // method has then already returned.
  headers.push_back("Authorization:" + mConfigManager->restToken(false, nullptr));
  for (const std::string& line : call.extraHeaders) headers.push_back(line);

  bool retried = false;
  // The token and the store are the next user's once the upload's login has ended: no attempt
  // goes out then, and a reply that comes after it is not judged.
  const auto loginEnded = [&result] {
    // Clearing sent gives the same outcome as a missing base URL, so even a 2xx reply that arrived
    // too late changes no record and calls no callback.
    result.sent = false;
    result.success = false;
    result.status = -1;
    return result;
  };
  for (int attempt = 1;; ++attempt) {
    if (LoginEnded()) return loginEnded();
    XQHttpRequest request(result.url, headers, XQMap<std::string, XQAttributeValue>(), mTimeouts.requestSeconds);
    // Emptied for each attempt, so that the text logged and parsed belongs to the last attempt
    // alone.
    result.response.clear();
    result.status = call.send ? call.send(request, result.response) : request.performWithMethod(result.response, call.method);
    XQLog::debug() << (call.attemptLineHead.empty() ? call.name + ": url: " : call.attemptLineHead) << result.url
                   << "; ret: " << result.status << "; response: " << result.response;
    if (report) {
      report->requestCollectRestEvent(call.name, attempt, request.httpTimeSpent(), static_cast<int>(result.status),
                                      request.getErrorDesc(), result.url, request.httpMethod());
    }
    if (LoginEnded()) return loginEnded();
    if (XQHttpRequest::isSuccessStatus(result.status)) {
      result.success = true;
      return result;
    }
    if (call.logFailure) {
      call.logFailure(result.status, result.response);
    } else {
      XQLog::error() << call.name << " failed, code: " << result.status;
      XQLog::error() << call.name << " failed, response : " << result.response;
    }
    // Asked before the common rules, so a status the request claims for itself ends it on the
    // first attempt, with no token renewal and no try at the backup host.
    if (call.ownStatus && call.ownStatus(result.status, result.detail)) return result;
    if (result.status == 401) {
      if (retried) {
        result.detail = XQError::USER_AUTHENTICATION_FAILED;
        return result;
      }
      // The headers are passed along because the next attempt is built from this same vector and
      // must carry the renewed token.
      mConfigManager->resetRestToken(headers, report);
      retried = true;
      continue;
    }
    // A second failure of another kind ends here, whether the first attempt failed on the token or
    // on the host.
    if (retried) {
      result.detail = XQError::SERVER_UNKNOWN_ERROR;
      return result;
    }
    // Without a backup host the first status goes back to the caller and detail keeps its initial
    // value.
    const std::string backup = GetUploadBaseUrl(true);
    if (backup.empty()) return result;
    result.url = backup + call.suffix;
    retried = true;
  }
}

// Starts an upload on the server and, from a usable reply, makes the record with the upload's uuid
// and limits. Returns 0 on success, -1 when nothing was sent or the reply is unusable, else the
// status; record is replaced only on success.
int XQUploadTask::Rest_InitUploadTaskInParts(const std::string& path, std::shared_ptr<XQUploadInfo>& record,
                                             std::shared_ptr<XQRequestReport> report) {
  RestCall call;
  call.name = "Rest_InitUploadTaskInParts";
  call.method = "POST";
  RestResult rest = runRest(call, report);
  if (!rest.sent) return -1;
  int result = static_cast<int>(rest.status);
  if (rest.success) {
    std::string uuid;
    int64_t partLowerLimit = 0;
    int64_t fileUpperLimit = 0;
    if (ParseInitReply(rest.response, uuid, partLowerLimit, fileUpperLimit)) {
      record = std::make_shared<XQUploadInfo>(path, uuid, partLowerLimit, fileUpperLimit, XQTimeUtil::intTimestamp());
      if (mDatabase) mDatabase->insertUploadInfo(record);
      // The server's lower limit also goes into the shared chat options, not only into this
      // upload's record.
      if (const auto configs = mConfigManager->getChatConfigs()) configs->uploadPartLowerLimit = partLowerLimit;
      result = 0;
    } else {
      XQLog::error() << "Rest_InitUploadTaskInParts failed, parse response error";
      result = -1;
      rest.detail = XQError::GENERAL_ERROR;
    }
  }
  XQLog::debug() << "Rest_InitUploadTaskInParts done for file: " << path << "; with ret:" << result
                 << "; detail:" << XQError::defaultDescription(rest.detail);
  return result;
}

// Sends the bytes of one part and returns 0 only when the server's reply names the same part
// number and size. The context number is the slot whose progress the transfer updates.
int XQUploadTask::Rest_UploadPart(int contextNumber, const std::string& uuid, int partNumber, std::string& bytes,
                                  int64_t size, std::shared_ptr<XQRequestReport> report) {
  RestCall call;
  call.name = "Rest_UploadPart";
  call.method = "PUT";
  call.suffix = "/" + uuid;
  call.baseLineTail = "; partId: " + std::to_string(partNumber);
  call.attemptLineHead = "Rest_UploadPart: contextId: " + std::to_string(contextNumber) + "; url: ";
  // Replaces the plain method call of runRest, because a part needs its bytes and a progress
  // callback. It runs once per attempt.
  call.send = [&](XQHttpRequest& request, std::string& response) {
    int lastPercent = 0;  // each attempt reports its part from 0 again
    return request.upload_in_parts(contextNumber, partNumber, bytes, size, response,
                                   [&, lastPercent](double expected, double sent) mutable {
                                     // Skips calls in which the total is not known yet, which
                                     // would otherwise divide by zero.
                                     if (expected <= 0) return;
                                     // The cast drops the fraction: 101 of 200 bytes is 50.5 and
                                     // gives 50. Repeated values are dropped below, so the slot is
                                     // updated at most once per step of a percent, and a leading 0
                                     // is not reported.
                                     const int percent = static_cast<int>(sent * 100.0 / expected);
                                     if (percent == lastPercent) return;
                                     lastPercent = percent;
                                     UpdateUploadPartProgress(contextNumber, percent);
                                   });
  };
  call.logFailure = [&](long status, const std::string& response) {
    XQLog::error() << "Rest_UploadPart failed, contextId:" << contextNumber << ", partNum:" << partNumber
                   << ", code: " << status << ", response : " << response;
  };
  // Statuses -1 and 400 stop the part at once, as another host or token would not help; others
  // return false and follow the common retry rules.
  call.ownStatus = [](long status, int& detail) {
    if (status == -1) {
      XQLog::error() << "Rest_UploadPart failed, internal error, pls check log.";
    } else if (status == 400) {
      XQLog::error() << "Rest_UploadPart failed, server data already removed.";
    } else {
      return false;
    }
    detail = XQError::GENERAL_ERROR;
    return true;
  };
  RestResult rest = runRest(call, report);
  if (!rest.sent) return -1;
  // Callers read 0 as success, so a failed transfer with status 0 has to become -1.
  int result = rest.status == 0 ? -1 : static_cast<int>(rest.status);
  if (rest.success) {
    int httpPartNumber = 0;
    int64_t httpPartSize = 0;
    bool usable = ParsePartReply(rest.response, httpPartNumber, httpPartSize);
    // A 2xx status alone is not proof of the part: if part 3 was sent with 1000 bytes, a reply of
    // part 3 with 900 bytes counts as a failure and returns -1.
    if (usable && (httpPartNumber != partNumber || httpPartSize != size)) {
      XQLog::error() << "Rest_UploadPart failed, partNum or size not match, httpPartNum: " << httpPartNumber
                     << "; partNum: " << partNumber << "; httpPartSize: " << httpPartSize << "; size: " << size;
      usable = false;
    }
    if (usable) {
      result = 0;
    } else {
      XQLog::error() << "Rest_UploadPart failed, parse response error or information not mathced.";
      result = -1;
      rest.detail = XQError::GENERAL_ERROR;
    }
  }
  XQLog::debug() << "Rest_UploadPart done for partNum: " << partNumber << "; with ret:" << result
                 << "; detail :" << XQError::defaultDescription(rest.detail);
  return result;
}

// Asks the server to join the parts, then hands the share secret and remote path to the callback
// and drops the resume record. Any failure leaves the record in the store.
int XQUploadTask::Rest_CompleteUploadPart(const std::string& uuid, std::shared_ptr<XQRequestReport> report) {
  RestCall call;
  call.name = "Rest_CompleteUploadPart";
  call.method = "POST";
  call.suffix = "/" + uuid;
  call.extraHeaders.push_back("restrict-access:true");
  // Both sides must be positive before either header is sent. The casts drop fractions, so a width
  // of 120.7 is sent as 120.
  if (mExtInfo.kind == 1 && mExtInfo.thumbnailWidth > 0 && mExtInfo.thumbnailHeight > 0) {
    call.extraHeaders.push_back("thumbnail-width:" + std::to_string(static_cast<long long>(mExtInfo.thumbnailWidth)));
    call.extraHeaders.push_back("thumbnail-height:" + std::to_string(static_cast<long long>(mExtInfo.thumbnailHeight)));
  }
  // 400 and 413 depend on the upload itself, so they end the request without a second attempt;
  // only 413 is told apart as FILE_TOO_LARGE.
  call.ownStatus = [](long status, int& detail) {
    if (status == 400) {
      XQLog::error() << "Rest_CompleteUploadPart failed, server data already removed.";
      detail = XQError::GENERAL_ERROR;
      return true;
    }
    if (status == 413) {
      detail = XQError::FILE_TOO_LARGE;
      return true;
    }
    return false;
  };
  const std::string path = mContext->filePath;
  RestResult rest = runRest(call, report);
  if (!rest.sent) return -1;
  int result = static_cast<int>(rest.status);
  if (rest.success) {
    std::string uri;
    std::string secret;
    if (ParseCompleteReply(rest.response, uri, secret)) {
      std::string remotePath = RebuildRemotePath(uri);
      // Both the pointer and the function it holds may be empty, so each is tested before the
      // call.
      if (mCompleteCallback && *mCompleteCallback) (*mCompleteCallback)(secret, remotePath);
      if (mDatabase) mDatabase->removeUploadInfoByFilePath(path);
      result = 0;
    } else {
      XQLog::error() << "Rest_CompleteUploadPart failed, parse response error";
      result = -1;
      rest.detail = XQError::GENERAL_ERROR;
    }
  }
  XQLog::debug() << "Rest_CompleteUploadPart done for filePath: " << path << "; uuid: " << uuid
                 << "; with ret:" << result << "; detail:" << XQError::defaultDescription(rest.detail);
  return result;
}

// Drops the upload on the server and then its local record. Other failures than 400 keep the
// record.
int XQUploadTask::Rest_AbortUploadPart(const std::string& path, const std::string& uuid,
                                       std::shared_ptr<XQRequestReport> report) {
  RestCall call;
  call.name = "Rest_AbortUploadPart";
  call.method = "DELETE";
  call.suffix = "/" + uuid;
  // With 400 the server has nothing left to abort, so the record is removed as after a success,
  // yet the method still returns 400 and not 0.
  call.ownStatus = [&](long status, int&) {
    if (status != 400) return false;
    XQLog::debug() << "Rest_AbortUploadPart server data already removed.";
    if (mDatabase) mDatabase->removeUploadInfoByFilePath(path);
    return true;
  };
  RestResult rest = runRest(call, report);
  if (!rest.sent) return -1;
  int result = static_cast<int>(rest.status);
  if (rest.success) {
    if (mDatabase) mDatabase->removeUploadInfoByFilePath(path);
    result = 0;
  }
  XQLog::debug() << "Rest_AbortUploadPart done for uuid: " << uuid << "; with ret:" << result
                 << "; detail:" << XQError::defaultDescription(rest.detail);
  return result;
}

// Reads which parts the server holds into parts. On a result other than 0 the list may still
// contain entries read before the reply proved unusable, so callers must go by the result.
int XQUploadTask::Rest_FetchUploadedParts(const std::string& path, const std::string& uuid,
                                          std::vector<XQPartInfo>& parts, std::shared_ptr<XQRequestReport> report) {
  RestCall call;
  call.name = "Rest_FetchUploadedParts";
  call.method = "GET";
  call.suffix = "/" + uuid + "/parts";
  call.ownStatus = [&](long status, int& detail) {
    if (status != 400) return false;
    XQLog::error() << "Rest_FetchUploadedParts failed, server data already removed.";
    // The record points to an upload the server no longer has, so it is removed here and cannot be
    // resumed again.
    if (mDatabase) mDatabase->removeUploadInfoByFilePath(path);
    detail = XQError::GENERAL_ERROR;
    return true;
  };
  RestResult rest = runRest(call, report);
  if (!rest.sent) return -1;
  int result = static_cast<int>(rest.status);
  if (rest.success) {
    const bool counted = ParseUploadedParts(rest.response, parts);
    if (counted) {
      result = 0;
    } else {
      XQLog::error() << "Rest_FetchUploadedParts failed, parse response error or information not mathced.";
      result = -1;
      rest.detail = XQError::GENERAL_ERROR;
    }
  }
  XQLog::debug() << "Rest_FetchUploadedParts done, find parts number: " << parts.size() << " for uuid: " << uuid
                 << "; with ret:" << result << "; detail:" << XQError::defaultDescription(rest.detail);
  return result;
}

std::string XQUploadTask::RebuildRemotePath(const std::string& uri) {
  std::string scheme = "http://";
  std::string rest = uri;
  const size_t slashes = uri.find("//");
  if (slashes != std::string::npos) {
    scheme = uri.substr(0, slashes + 2);
    rest = uri.substr(slashes + 2);
  }
  std::vector<std::string> pieces;
  XQStringUtil::split(rest, "/", pieces);
  // With three pieces or fewer there is nothing between the kept start and the last piece to
  // replace, so the text is returned unchanged, without an added scheme.
  if (pieces.size() <= 3) return uri;
  return scheme + pieces[0] + "/" + pieces[1] + "/" + pieces[2] + "/chatfiles/" + pieces.back();
}

// The checks run in order and stop at the first failure, so the outputs may be partly filled when
// the result is false; use them only on true.
bool XQUploadTask::ParseInitReply(const std::string& text, std::string& uuid, int64_t& partLowerLimit,
                                  int64_t& fileUpperLimit) {
  XQJsonReader::Document document;
  const rapidjson::Value* entity = XQJsonReader::parse(text, document) ? firstEntity(document.root()) : nullptr;
  // A part size of 0 or less would leave no plan, so such a reply is as unusable as a broken one.
  return entity != nullptr && XQJsonReader::getString(*entity, "uuid", uuid) &&
         XQJsonReader::getInt64(*entity, "part_lower_limit", partLowerLimit) &&
         XQJsonReader::getInt64(*entity, "file_upper_limit", fileUpperLimit) && partLowerLimit > 0;
}

bool XQUploadTask::ParsePartReply(const std::string& text, int& partNumber, int64_t& partSize) {
  XQJsonReader::Document document;
  const rapidjson::Value* entity = XQJsonReader::parse(text, document) ? firstEntity(document.root()) : nullptr;
  int32_t number = 0;
  if (entity == nullptr || !XQJsonReader::getInt(*entity, "part_number", number) ||
      !XQJsonReader::getInt64(*entity, "part_size", partSize)) {
    return false;
  }
  // Assigned last, so partNumber is unchanged when either member is missing.
  partNumber = number;
  return true;
}

// The two values sit at different levels: "uri" in the root object, "share-secret" in its first
// entity.
bool XQUploadTask::ParseCompleteReply(const std::string& text, std::string& uri, std::string& shareSecret) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(text, document)) return false;
  const rapidjson::Value* entity = firstEntity(document.root());
  return entity != nullptr && XQJsonReader::getString(document.root(), "uri", uri) &&
         XQJsonReader::getString(*entity, "share-secret", shareSecret);
}

// Expects "entities" to hold a list of part objects inside the outer array. The entries are
// appended and then counted against the inner list, so parts must be empty on entry. An inner list
// of parts 1 and 2 gives two entries, which matches its size of 2, and returns true.
bool XQUploadTask::ParseUploadedParts(const std::string& text, std::vector<XQPartInfo>& parts) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(text, document)) return false;
  const rapidjson::Value* entities = XQJsonReader::arrayMember(document.root(), "entities");
  if (entities == nullptr) return false;
  // An empty outer array, like an empty inner one, is a valid answer: the server holds no parts
  // yet.
  if (entities->Empty()) return true;
  bool counted = false;
  for (const rapidjson::Value& element : entities->GetArray()) {
    if (!element.IsArray()) break;
    if (element.Empty()) {
      counted = true;
      break;
    }
    for (const rapidjson::Value& part : element.GetArray()) {
      int32_t number = 0;
      int64_t size = 0;
      if (!XQJsonReader::getInt(part, "part_number", number) || !XQJsonReader::getInt64(part, "part_size", size)) {
        // Stopping at the first unreadable part leaves the count short, and the size comparison
        // below then rejects the list.
        break;
      }
      parts.push_back(XQPartInfo{number, size});
    }
    if (parts.size() == element.Size()) {
      counted = true;
    } else {
      XQLog::error() << "Rest_FetchUploadedParts information not matched, uploadedParts.size: " << parts.size()
                     << "; entity.size: " << element.Size();
    }
  }
  return counted;
}

}  // namespace tenvik
