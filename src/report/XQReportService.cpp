/*
 * Wraps start-up and operation records in envelopes and passes them to the network runtime, or
 * holds them back until the runtime has announced its switches. A record offered to sendReportItem
 * is queued, dropped or sent depending on the two switches; onOstrelReceiveOption sets these and
 * then drains the queues. The switches are atomics read first without a lock and again under the
 * queue's lock before a record is queued. The id of the application is read when a record is sent,
 * not when it is offered.
 */
#include "src/report/XQReportService.h"

#include <mutex>
#include <utility>

#include "ostreldata.pb.h"
#include "ostrelsdkapi.pb.h"
#include "ostrelsdkinit.pb.h"

namespace tenvik {

namespace {

constexpr int32_t kSdkProduct = 1;

// The id tells the receiver which message type the serialized bytes in msg hold.
std::string envelope(int32_t id, const std::string& record) {
  pb::OstrelData data;
  data.set_id(id);
  data.set_msg(record);
  return data.SerializeAsString();
}

}  // namespace

XQReportService::XQReportService(const std::shared_ptr<XQAPClientManagerInterface>& manager) : mManager(manager) {
  if (manager) manager->addDataReportListener(this);
}

XQReportService::~XQReportService() {
  // Unregistering comes first, so that no switch announcement arrives while the queues are being
  // emptied.
  if (const auto manager = mManager.lock()) manager->removeDataReportListener(this);
  mPendingSessions.clear();
  mPendingOperations.clear();
}

void XQReportService::init() {
  if (const auto manager = mManager.lock()) manager->addDataReportListener(this);
}

void XQReportService::onOstrelReceiveOption(int dataReport, int vid, int crashReport) {
  // The switches are stored before either queue is locked. A sender that gets the lock after the
  // drain therefore sees the new value and does not queue its record.
  mDataReport = dataReport;
  mCrashReport = crashReport;
  if (vid != 0) mVid = vid;
  if (dataReport == 1 || crashReport == 1) {
    std::lock_guard<XQList<XQDataReportInterface::XQSysProperty>> guard(mPendingSessions);
    if (!mPendingSessions.empty()) {
      // Copied, because pop_front destroys the element.
      const XQDataReportInterface::XQSysProperty oldest = mPendingSessions.front();
      mPendingSessions.pop_front();
      // The public method does not lock the queue again here: one switch is 1 by now, so its test
      // for two undecided switches fails.
      sendReportItem(oldest);
    }
  }
  if (dataReport == 1) {
    std::lock_guard<XQList<XQRequestReport::Operation>> guard(mPendingOperations);
    for (const XQRequestReport::Operation& operation : mPendingOperations) sendReportItemImpl(operation);
    mPendingOperations.clear();
  }
}

void XQReportService::sendReportItem(const XQDataReportInterface::XQSysProperty& property) {
  if (mDataReport == -1 && mCrashReport == -1) {
    std::unique_lock<XQList<XQDataReportInterface::XQSysProperty>> guard(mPendingSessions);
    // Looked at again under the lock the option drains under: a record queued after the drain
    // would wait for an option that may never come.
    if (mDataReport == -1 && mCrashReport == -1) {
      mPendingSessions.push_back(property);
      return;
    }
  }
  // One switch is enough to send: with data reports 0 and crash reports 1 the record still goes
  // out.
  if (mDataReport == 0 && mCrashReport == 0) return;
  sendReportItemImpl(property);
}

void XQReportService::sendReportItem(const XQRequestReport::Operation& operation) {
  if (mDataReport == 0) return;
  if (mDataReport == -1) {
    std::unique_lock<XQList<XQRequestReport::Operation>> guard(mPendingOperations);
    if (mDataReport == -1) {
      // With 51 operations waiting, the next one pushes out the oldest and the count stays at 51.
      if (mPendingOperations.size() >= kMaxPendingOperations) mPendingOperations.pop_front();
      mPendingOperations.push_back(operation);
      return;
    }
    // The switch may have been turned off between the first look and the lock.
    if (mDataReport == 0) return;
  }
  sendReportItemImpl(operation);
}

int XQReportService::sendReportItemImpl(const XQDataReportInterface::XQSysProperty& property) {
  pb::OstrelSdkInit record;
  record.set_lts(property.lts);
  // A record that was held back gets the id announced in the meantime.
  record.set_vid(static_cast<int64_t>(mVid.load()));
  record.set_appkey(property.appkey);
  record.set_sdkserviceid(property.sdkServiceId);
  record.set_os(property.os);
  record.set_sdkversion(property.sdkVersion);
  record.set_sdkproduct(kSdkProduct);
  record.set_deviceid(property.deviceId);
  record.set_did(property.did);
  record.set_net(property.net);
  return sendReportItemImpl(envelope(kSdkInitId, record.SerializeAsString()));
}

int XQReportService::sendReportItemImpl(const XQRequestReport::Operation& operation) {
  // Each step becomes an envelope of its own, so an operation without steps sends nothing.
  for (const XQRequestReport::SubRequestServerApi& step : operation.subRequests) {
    pb::OstrelSdkApi record;
    record.set_lts(step.lts);
    record.set_vid(static_cast<int64_t>(mVid.load()));
    record.set_uid(step.uid);
    record.set_sdkserviceid(step.sdkServiceId);
    record.set_operationid(step.operationId);
    record.set_operationname(step.operationName);
    record.set_operationtype(step.operationType);
    record.set_requestid(step.requestId);
    record.set_subrequestid(std::to_string(step.subRequestId));
    record.set_net(step.net);
    record.set_requestmethod(step.requestMethod);
    record.set_requesturl(step.requestUrl);
    record.set_requestname(step.requestName);
    record.set_requestelapse(step.requestElapse);
    record.set_msgid(step.msgId);
    record.set_accesschannel(step.accessChannel);
    record.set_issuccess(step.isSuccess);
    record.set_sdkproduct(kSdkProduct);
    record.set_islastapi(step.isLastApi);
    record.set_code(step.code);
    record.set_codedesc(step.codeDesc);
    record.set_appkey(step.appkey);
    sendReportItemImpl(envelope(kSdkApiId, record.SerializeAsString()));
  }
  return 0;
}

int XQReportService::sendReportItemImpl(const std::string& bytes) {
  // The result is 0 even when the manager is gone and the envelope is discarded.
  if (const auto manager = mManager.lock()) manager->sendDataReport(bytes);
  return 0;
}

}  // namespace tenvik
