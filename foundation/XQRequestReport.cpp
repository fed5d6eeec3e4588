/*
 * Collects one event per server step of an operation and hands the whole list to the reporter at
 * the end. The two collect methods turn their own arguments into an event through
 * combineServerApiSubRequestEvent and append it to mSubRequests. reportOperationInfo appends a
 * closing event, copies the list and passes the copy on. Two locks are in play: mMutex guards the
 * current request id and the kept record, while the list guards its own elements.
 */
#include "foundation/XQRequestReport.h"

#include <cstdio>

#include "foundation/XQDataReport.h"
#include "foundation/XQLog.h"
#include "foundation/XQTimeUtil.h"

namespace tenvik {

XQRequestReport::XQRequestReport(XQReportEvent::OperationType type) : mOperationType(type) {
  // The second half of the microsecond digits tells reports of one type apart.
  const std::string micros = std::to_string(XQTimeUtil::microTimestamp());
  // The ids are set in the body because getRandomId reads mReportEvent, which is declared, and so
  // constructed, after mOperationId. A 16-digit value such as 1700000000123456 contributes its
  // last 8 digits, "00123456".
  mOperationId = getRandomId(micros.substr(micros.size() / 2));
  // Stands in until a step numbered 1 sets a real id; an event with another number made before
  // that carries this one.
  mRequestId = getRandomId("RequestDefault");
}

std::string XQRequestReport::getRandomId(const std::string& text) const {
  return mReportEvent.fetchNameWithType(mOperationType) + "_" + text;
}

// Both ends of each range are included, and numbers in the gaps fall through: 534 gives "GROUP",
// 535 gives "OPERATION".
std::string XQRequestReport::getOperationType() const {
  const int type = mOperationType;
  // The ranges are the analytics server's classes; they do not follow the name groups.
  if (type == 201) return "SENDMESSAGE";
  if (type == 202 || type == 203) return "MESSAGE";
  if (type >= 300 && type <= 316) return "ROSTER";
  if (type == 400) return "MANUALLOGIN";
  if (type == 401) return "AUTOLOGIN";
  if (type >= 402 && type <= 409) return "USER";
  if (type >= 500 && type <= 534) return "GROUP";
  if (type >= 600 && type <= 623) return "CHATROOM";
  if (type >= 100 && type <= 109) return "REST";
  return "OPERATION";
}

XQRequestReport::SubRequestServerApi XQRequestReport::combineServerApiSubRequestEvent(
    const std::string& requestName, int subRequestId, long long elapse, const std::string& requestUrl,
    const std::string& accessChannel, int code, const std::string& codeDesc, int isSuccess) {
  SubRequestServerApi event;
  event.operationId = mOperationId;
  event.operationName = mReportEvent.fetchNameWithType(mOperationType);
  event.subRequestId = subRequestId;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Attempts 2, 3 and so on of a step reuse the id that attempt 1 set, which ties the retries
    // together. The id is read under the same lock, so another thread's attempt 1 cannot replace
    // it between the two lines.
    if (subRequestId == 1) mRequestId = getRandomId(requestName);
    event.requestId = mRequestId;
  }
  event.requestName = requestName;
  event.requestElapse = elapse;
  event.requestUrl = requestUrl;
  event.accessChannel = accessChannel;
  event.code = code;
  event.codeDesc = codeDesc;
  event.isSuccess = isSuccess;
  event.lts = XQTimeUtil::intTimestamp();
  event.sdkProduct = 1;
  event.operationType = getOperationType();
  event.isLastApi = 0;
  return event;
}

std::string XQRequestReport::hostOfUrl(const std::string& url) {
  if (url.empty()) return "";
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  if (start >= url.size()) return "";
  const size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void XQRequestReport::requestCollectRestEvent(const std::string& requestName, int subRequestId, long long elapse,
                                              int status, const std::string& errorText, const std::string& url,
                                              const std::string& method) {
  XQLog::debug() << "requestCollectRestEvent() subRequestElspse : " << elapse << " reqUrl : " << url;
  const int success = status >= 200 && status <= 299 ? 1 : 0;
  SubRequestServerApi event = combineServerApiSubRequestEvent(requestName, subRequestId, elapse, url,
                                                              hostOfUrl(url), status, errorText, success);
  event.requestMethod = method;
  mSubRequests.push_back(std::move(event));
}

void XQRequestReport::requestCollectPlexoEvent(const std::string& requestName, int subRequestId, long long elapse,
                                               int code, const std::string& codeDesc, const std::string& host,
                                               int port, const std::string& msgId) {
  char portText[16];
  // An int of 32 bits needs at most 11 characters and the terminator, so 16 are enough.
  std::snprintf(portText, sizeof(portText), "%i", port);
  XQLog::debug() << "requestCollectPlexoEvent() subRequestElspse : " << elapse;
  SubRequestServerApi event = combineServerApiSubRequestEvent(requestName, subRequestId, elapse, host,
                                                              host + ":" + portText, code, codeDesc, code == 0 ? 1 : 0);
  event.msgId = msgId;
  mSubRequests.push_back(std::move(event));
}

void XQRequestReport::reportOperationInfo(long long elapse, int code, const std::string& desc) {
  XQLog::debug() << "reportOperationInfo() elapse : " << elapse;
  // Number 0 keeps mRequestId as it is; the copied request id is then replaced by the fixed text.
  SubRequestServerApi event =
      combineServerApiSubRequestEvent("operationEnd", 0, elapse, "", "", code, desc, code == 0 ? 1 : 0);
  event.requestId = "operationEnd";
  event.isLastApi = 1;
  // Two threads may close the same report; each hands over a record of its own, so neither
  // stamps a list the other is still reading.
  Operation operation;
  // Adding and copying under one hold of the list's lock makes this call's own end event the last
  // one in its copy.
  mSubRequests.runLocked([&] {
    mSubRequests.push_back(std::move(event));
    operation.subRequests = mSubRequests.copy();
  });
  operation.isSuccess = code == 0;
  XQDataReport::get_instance()->reportOperation(operation);
  // Taken only after the reporter has returned, so mMutex is not held during that call; the record
  // is moved from last because the reporter reads it first.
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mOperation = std::move(operation);
}

}  // namespace tenvik
