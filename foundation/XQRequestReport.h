#pragma once
// One operation report: the operation that goes to the server records every server step as a
// sub-request event and closes the report with reportOperationInfo, which hands the record to the
// process-wide reporter (XQDataReport). Managers share a report by std::shared_ptr.
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "foundation/XQList.h"
#include "foundation/XQReportEvent.h"

namespace tenvik {

namespace test {
class XQRequestReportPeer;
}

class XQRequestReport {
 public:
  // One event of an operation; the reporter fills the application, user and network stamps.
  struct SubRequestServerApi {
    std::string appkey;
    std::string sdkServiceId;
    std::string uid;
    int32_t net = 0;
    std::string operationId;
    std::string operationName;
    std::string requestId;
    int32_t subRequestId = 0;
    std::string requestName;
    int64_t lts = 0;            // ms since the epoch when the event was made
    int64_t requestElapse = 0;  // ms the step took
    int32_t code = 0;
    std::string codeDesc;
    std::string requestUrl;
    std::string requestMethod;
    std::string accessChannel;
    std::string msgId;
    std::string operationType;
    int32_t sdkProduct = 0;
    int32_t isSuccess = 0;
    int32_t isLastApi = 0;
  };

  // The record handed to the reporter: the events in the order they were added.
  struct Operation {
    std::list<SubRequestServerApi> subRequests;
    bool isSuccess = false;
  };

  // Starts the report of an operation of |type|.
  explicit XQRequestReport(XQReportEvent::OperationType type);
  virtual ~XQRequestReport() = default;
  XQRequestReport(const XQRequestReport&) = delete;
  XQRequestReport& operator=(const XQRequestReport&) = delete;

  // Returns the report name of the operation type, "_" and |text|.
  std::string getRandomId(const std::string& text) const;
  // Returns the operation class text of the operation type ("REST", "GROUP", "OPERATION", ...).
  std::string getOperationType() const;

  // Builds, without adding it, the event of step |requestName| numbered |subRequestId| (1 opens
  // a new request id) that took |elapse| ms against |requestUrl| and |accessChannel| and ended
  // with |code|, |codeDesc| and |isSuccess|.
  SubRequestServerApi combineServerApiSubRequestEvent(const std::string& requestName, int subRequestId,
                                                      long long elapse, const std::string& requestUrl,
                                                      const std::string& accessChannel, int code,
                                                      const std::string& codeDesc, int isSuccess);
  // Adds the event of REST step |requestName| (attempt |subRequestId|) that took |elapse| ms and
  // ended with HTTP |status| and |errorText| for |method| |url|.
  void requestCollectRestEvent(const std::string& requestName, int subRequestId, long long elapse, int status,
                               const std::string& errorText, const std::string& url, const std::string& method);
  // Adds the event of chat-connection step |requestName| (attempt |subRequestId|) against
  // |host|:|port| that took |elapse| ms and ended with |code| and |codeDesc|, for message |msgId|.
  void requestCollectPlexoEvent(const std::string& requestName, int subRequestId, long long elapse, int code,
                                const std::string& codeDesc, const std::string& host, int port,
                                const std::string& msgId);
  // Closes the operation after |elapse| ms with result |code| and |desc|: adds the
  // "operationEnd" event and hands every event collected so far to the reporter.
  void reportOperationInfo(long long elapse, int code, const std::string& desc);

  // The host part of |url|: after the first "://" (or from the start) up to the next "/".
  static std::string hostOfUrl(const std::string& url);

 private:
  friend class test::XQRequestReportPeer;

  Operation mOperation;
  std::string mOperationId;
  int32_t mOperationType;
  XQReportEvent mReportEvent;
  std::string mRequestId;
  mutable std::recursive_mutex mMutex;  // guards mRequestId and mOperation
  XQList<SubRequestServerApi> mSubRequests;
};

}  // namespace tenvik
