/*
 * Runs the access-point client on an event loop with its own thread and feeds it addresses,
 * identity and reports. init starts the loop, whose set-up task builds the transport objects; a
 * configuration request goes out from the loop, and its answer comes in through OnPacket, is
 * stored and passed to the listeners. Host names are resolved on worker queues and the results
 * posted back to the loop. mStateMutex guards the settings shared between threads, mLifecycleMutex
 * keeps init and clear apart. Reports need an app id, a vid and a switch that is on before a
 * report client is made.
 */
#include "src/runtime/XQAPClientManager.h"

#include <pthread.h>

#include <fstream>
#include <future>
#include <utility>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQUtil.h"
#include "kvt/crypto/cert_compressor.h"
#include "kvt/transport/kvt_transport.h"
#include "ostrelcrashevent.pb.h"
#include "ostreldata.pb.h"
#include "protocol/XQKVTChatTransport.h"
#include "protocol/XQTcpChatTransport.h"
#include "src/runtime/XQCrashRecord.h"
#include "src/runtime/XQReportClientAdapter.h"
#include "transport/access_point/access_point_manager.h"
#include "transport/access_point/tenvik_conf_request.h"
#include "transport/access_point/tenvik_conf_response.h"
#include "transport/commons/ip.h"
#include "transport/utils/crypto/root_certificates.h"

namespace tenvik {

namespace {

namespace ap = quaro::access_point;

// The TLS and the kvt resolution both wait on and notify this one key.
constexpr char kEmbedDomainKey[] = "embedDomain";
// Must stay equal to the name the crash callback appends its records to,
// XQCrashMonitor::kRecordFileName.
constexpr char kCrashRecordFile[] = "crash_records.csv";
constexpr int32_t kCrashEventId = 10223;
// The one certificate failure on which OnCertVerifyFailed changes to the backup name.
constexpr int kCertHostnameMismatch = 8;
// The fields of one crash record line.
constexpr size_t kCrashRecordFields = 16;

// The tables below are never destroyed: a connection thread may still look up an access point
// while the process exits.

// Area code to area name.
const std::map<int, std::string>& default_areaList() {
  static const std::map<int, std::string>& names = *new const std::map<int, std::string>{
      {-1, "GLOBAL"}, {1, "CN"}, {2, "NA"}, {4, "EU"}, {8, "AS"}, {16, "JP"}, {32, "IN"}};
  return names;
}

// IPv4 access points reached over kvt, per area.
const XQAPClientManager::AreaTable& default_normal_predefine_ip_list() {
  // The address tables need no row for -1, because getPredefineIPList builds the global list from
  // the rows of the areas. The host-name tables do need one, since resolveAPDomain looks the area
  // code up as it is.
  static const XQAPClientManager::AreaTable& table = *new const XQAPClientManager::AreaTable{
      {1, {"198.51.100.11", "198.51.100.12", "198.51.100.13"}},
      {2, {"198.51.100.21", "198.51.100.22"}},
      {4, {"198.51.100.41", "198.51.100.42"}},
      {8, {"198.51.100.81", "198.51.100.82"}},
      {16, {"198.51.100.61", "198.51.100.62"}},
      {32, {"198.51.100.201", "198.51.100.202"}}};
  return table;
}

// IPv4 access points reached over TLS, per area.
const XQAPClientManager::AreaTable& default_tls_predefine_ip_list() {
  // Area 32 has no row, so getPredefineIPList adds no TLS address for it; its TLS addresses come
  // from the host names below.
  static const XQAPClientManager::AreaTable& table = *new const XQAPClientManager::AreaTable{
      {1, {"203.0.113.11", "203.0.113.12"}},
      {2, {"203.0.113.21", "203.0.113.22"}},
      {4, {"203.0.113.41", "203.0.113.42"}},
      {8, {"203.0.113.81", "203.0.113.82"}},
      {16, {"203.0.113.161", "203.0.113.162"}}};
  return table;
}

// Access-point host names for kvt, per area (-1 global).
const XQAPClientManager::AreaTable& default_normal_predefine_domain_list() {
  static const XQAPClientManager::AreaTable& table = *new const XQAPClientManager::AreaTable{
      {1, {"kvt-ap.cn.tenvik.chat"}},
      {2, {"kvt-ap1.na.tenvik.chat", "kvt-ap2.na.tenvik.chat", "kvt-ap3.na.tenvik.chat", "kvt-ap4.na.tenvik.chat"}},
      {4, {"kvt-ap1.eu.tenvik.chat", "kvt-ap2.eu.tenvik.chat", "kvt-ap3.eu.tenvik.chat", "kvt-ap4.eu.tenvik.chat"}},
      {8, {"kvt-ap1.as.tenvik.chat", "kvt-ap2.as.tenvik.chat", "kvt-ap3.as.tenvik.chat", "kvt-ap4.as.tenvik.chat"}},
      {16, {"kvt-ap1.jp.tenvik.chat", "kvt-ap2.jp.tenvik.chat", "kvt-ap3.jp.tenvik.chat"}},
      {32, {"kvt-ap1.in.tenvik.chat", "kvt-ap2.in.tenvik.chat", "kvt-ap3.in.tenvik.chat"}},
      {-1, {"kvt-ap1.tenvik.chat", "kvt-ap2.tenvik.chat", "kvt-ap3.tenvik.chat", "kvt-ap4.tenvik.chat",
           "kvt-ap5.tenvik.chat"}}};
  return table;
}

// Access-point host names for TLS, per area (-1 global).
const XQAPClientManager::AreaTable& default_tls_predefine_domain_list() {
  static const XQAPClientManager::AreaTable& table = *new const XQAPClientManager::AreaTable{
      {1, {"tls-ap.cn.tenvik.chat"}},
      {2, {"tls-ap1.na.tenvik.chat", "tls-ap2.na.tenvik.chat"}},
      {4, {"tls-ap1.eu.tenvik.chat", "tls-ap2.eu.tenvik.chat"}},
      {8, {"tls-ap1.as.tenvik.chat", "tls-ap2.as.tenvik.chat"}},
      {16, {"tls-ap1.jp.tenvik.chat", "tls-ap2.jp.tenvik.chat"}},
      {32, {"tls-ap1.in.tenvik.chat", "tls-ap2.in.tenvik.chat"}},
      {-1, {"tls-ap1.tenvik.chat", "tls-ap2.tenvik.chat", "tls-ap3.tenvik.chat", "tls-ap4.tenvik.chat",
           "tls-ap5.tenvik.chat"}}};
  return table;
}

// A missing key reads as empty text, so callers cannot tell it from an empty value.
std::string readField(const std::map<int, std::string>& detail, int key) {
  const auto found = detail.find(key);
  return found == detail.end() ? std::string() : found->second;
}

}  // namespace

// Built once, on first use. Each manager copies it at construction, so setDeployment changes that
// manager alone.
const XQAPClientManager::Deployment& XQAPClientManager::defaultDeployment() {
  // Never destroyed, as the tables it is made from.
  static const Deployment& deployment = *new const Deployment([] {
    Deployment d;
    d.kvtAddresses = default_normal_predefine_ip_list();
    d.tlsAddresses = default_tls_predefine_ip_list();
    d.kvtDomains = default_normal_predefine_domain_list();
    d.tlsDomains = default_tls_predefine_domain_list();
    d.primaryCertificateName = "*.ap.tenvik.chat";
    d.backupCertificateName = "*.ap.tenvik-backup.chat";
    d.primaryEdgeName = "*.edge.tenvik.chat";
    d.backupEdgeName = "*.edge.tenvik-backup.chat";
    d.edgeDomainSuffix = ".edge.tenvik.chat";
    d.crashUploadUrl = "https://upload.tenvik.chat:443/upload/api/upload_offline";
    return d;
  }());
  return deployment;
}

bool XQAPClientManager::applyOnPremisesRootCertificate(const std::string& pem) {
  if (quaro::utils::crypto::internal::SetOnPremisesRootCA(pem)) return true;
  quaro::utils::crypto::internal::SetOnPremisesRootCA("");
  return false;
}

std::string XQAPClientManager::onPremisesRootBlock(const std::string& pem) {
  return quaro::utils::crypto::internal::OnPremisesRootBlock(pem);
}

// An empty table means there is nothing to set and counts as success.
bool XQAPClientManager::applyCommonCertSubstrings(const std::string& table) {
  return table.empty() || quaro::kvt::CertCompressor::SetCommonCertSubstrings(table);
}

// Unknown codes share the name of -1: 64 gives "GLOBAL".
std::string XQAPClientManager::getAreaName(int areaCode) {
  const auto found = default_areaList().find(areaCode);
  return found == default_areaList().end() ? std::string("GLOBAL") : found->second;
}

// Appends to |out| and leaves what it holds. For -1 it takes one random address of each area, so
// the default kvt table gives six; for a listed area it takes the whole row, three addresses for
// area 1. An unlisted area adds nothing.
void XQAPClientManager::getPredefineIPList(int areaCode, const AreaTable& table, std::vector<std::string>& out) {
  if (areaCode == -1) {
    for (const auto& [code, addresses] : table) {
      // The check for an empty row comes first, because there would be no valid index to pick.
      if (!addresses.empty()) out.push_back(addresses[XQUtil::getRandom(static_cast<int>(addresses.size()))]);
    }
    return;
  }
  const auto found = table.find(areaCode);
  if (found != table.end()) out.insert(out.end(), found->second.begin(), found->second.end());
}

// Starts the two worker queues but not the event loop, which waits for init. The start time taken
// here is what crash events later measure their elapsed time from.
XQAPClientManager::XQAPClientManager(const std::string& workPath, const std::string& installId)
    : mWorkPath(workPath),
      mDeployment(defaultDeployment()),
      mRunloopQueue(XQTaskQueue::create(1, "APRunloop")),
      mParseDnsQueue(XQTaskQueue::create(1, "parseDns")),
      mResolve(&XQUtil::parseDns),
      mInstallId(installId),
      mStartTime(XQTimeUtil::intTimestamp()) {
  mReportClientFactory = &makeTransportReportClient;
}

XQAPClientManager::~XQAPClientManager() {
  // After this engine() is empty, so a resolution still under way finds no loop to post its
  // addresses to.
  clearAP();
  // The worker threads use the members: they end first, a waiting resolution woken.
  mTracker.removeAll();
  mRunloopQueue.reset();
  mParseDnsQueue.reset();
}

// The certificate names and fixed addresses are copied when the access point is set up, so they
// must be given before init to count. The host names and the upload address are read at each use.
void XQAPClientManager::setDeployment(const Deployment& deployment) {
  std::lock_guard<std::mutex> guard(mStateMutex);
  mDeployment = deployment;
}

void XQAPClientManager::setTimeouts(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> guard(mStateMutex);
  mTimeouts = timeouts;
}

void XQAPClientManager::setReportClientFactory(XQReportClientFactory factory) {
  std::lock_guard<std::mutex> guard(mStateMutex);
  mReportClientFactory = std::move(factory);
}

// Gives out a shared reference, so the engine outlives a clear that runs while the caller is using
// it. Empty before init and after clear; callers must check.
std::shared_ptr<XQEventEngine> XQAPClientManager::engine() {
  std::lock_guard<std::mutex> guard(mStateMutex);
  return mEngine;
}

std::shared_ptr<protocol::XQEventEngineInterface> XQAPClientManager::getEventEngine() { return engine(); }

// ---- Start and stop -------------------------------------------------------------------------------

void XQAPClientManager::init(const std::string& appKey, XQChatConfigs::AreaCode areaCode, const std::string& appId) {
  // A separate lock from mStateMutex, because clear joins the loop thread while holding it and the
  // tasks on that thread take mStateMutex. One lock for both would leave the two threads waiting
  // for each other.
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    mAppKey = appKey;
    mAreaCode = areaCode;
    mAppId = appId;
  }
  initAP();
}

void XQAPClientManager::initAP() {
  std::shared_ptr<XQEventEngine> loop;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // A running loop is kept. A second init then replaces only the key, the area and the app id,
    // while the access point stays set up for the area it was built with.
    if (mEngine) return;
    mEngine = std::make_shared<XQEventEngine>();
    loop = mEngine;
  }
  // The queue is registered before the first task is given, since a loop drops tasks while its
  // queue is unregistered.
  loop->registerTaskQueue();
  // The set-up runs on the loop, not on the caller's thread, so init returns before the access
  // point exists. Other tasks must therefore check the members they use for null.
  loop->addTask([this] { setUpAccessPoint(); });
  // The thread holds its own reference to the engine, which stays alive until run returns.
  mLoopThread = std::thread([loop] {
    pthread_setname_np(pthread_self(), "ap");
    loop->run();
  });
}

void XQAPClientManager::clear() {
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  clearAP();
}

// Must not be called on the loop thread, which would then join itself. Without a running loop it
// still releases what is there, so it may be called repeatedly.
void XQAPClientManager::clearAP() {
  XQLog::debug() << "clearAP";
  const std::shared_ptr<XQEventEngine> loop = engine();
  if (loop) {
    // New tasks are shut out before the loop is told to stop, so none are added behind its end.
    loop->unregisterTaskQueue();
    loop->stop(nullptr);
  }
  if (mLoopThread.joinable()) mLoopThread.join();
  mLoopThread = std::thread();
  // The loop has ended: what it owned is released here, before the platform it runs on.
  clearOstrel();
  // The client was created by mApManager and is given back before the manager goes.
  if (mApClient != nullptr) {
    mApClient->Destroy();
    mApClient = nullptr;
  }
  mApManager.reset();
  mDelegate.reset();
  mHelper.reset();
  // The selector makes its timers through mFactory, so it is released before the factory.
  mSelector.reset();
  mFactory.reset();
  std::lock_guard<std::mutex> guard(mStateMutex);
  // Cleared last, because an empty mEngine is what allows initAP to start again.
  mEngine.reset();
}

// Runs on the loop. It copies the settings under the lock and works on the copies, so that the
// listener and library calls below are made without mStateMutex held.
void XQAPClientManager::setUpAccessPoint() {
  Deployment deployment;
  Timeouts timeouts;
  int area = -1;
  std::string appKey;
  std::shared_ptr<XQEventEngine> loop;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    deployment = mDeployment;
    timeouts = mTimeouts;
    area = mAreaCode;
    appKey = mAppKey;
    loop = mEngine;
  }
  std::vector<std::string> kvtList;
  std::vector<std::string> tlsList;
  getPredefineIPList(area, deployment.kvtAddresses, kvtList);
  getPredefineIPList(area, deployment.tlsAddresses, tlsList);
  // Nothing is built twice, and nothing at all once the engine has been cleared.
  if (mApManager || !loop) return;

  // The transport library names edges from their addresses under the service's edge domain.
  quaro::commons::ip::set_edge_domain_suffix(deployment.edgeDomainSuffix);
  // The order follows the dependencies: the helper needs the delegate, the factory both of them,
  // the selector takes timers from the factory, and the manager gets delegate, helper and
  // selector. Several are passed as bare pointers, so the members must outlive the manager.
  mDelegate = std::make_shared<XQTransportDelegateImpl>(loop, appKey, getAreaName(area), mInstallId);
  quaro::transport::RegisterKvtTransport();
  mHelper = std::make_unique<quaro::transport::NetworkTransportHelper>(mDelegate);
  mFactory = std::make_unique<ap::AccessPointFactorySdkImpl>(mDelegate, mHelper.get());
  mSelector = std::make_unique<ap::IpStackSelectorImpl>(
      [this](std::function<void()> fn, uint64_t ms) { return mFactory->CreateTimer(std::move(fn), ms); },
      [] { return false; }, nullptr);
  mApManager = ap::CreateAccessPointManager(mDelegate, mHelper.get(), mSelector.get());
  mApManager->AppendServerList(kvtList, ap::kKvtCryptoServer);
  mApManager->AppendServerList(tlsList, ap::kTcpTlsServer);
  // Without ports of its own the deployment leaves the library's ports in force.
  if (!deployment.kvtPorts.empty()) mApManager->CustomizePorts(deployment.kvtPorts, ap::kKvtCryptoServer);
  if (!deployment.tlsPorts.empty()) mApManager->CustomizePorts(deployment.tlsPorts, ap::kTcpTlsServer);
  // Needs mApManager, since stored addresses are handed to it at once. The first call is for TLS,
  // the second for kvt.
  embedAP(true);
  embedAP(false);
  mApManager->SetIgnoreCertificate(false);
  // clearAP does not reset mPrimaryDomain, so a change to the backup name still holds after clear
  // and init.
  const std::string& certificateName =
      mPrimaryDomain ? deployment.primaryCertificateName : deployment.backupCertificateName;
  // The name asked for in the handshake and the name the certificate is checked against must be
  // the same, so both are set together here and in OnCertVerifyFailed.
  mApManager->SetSni(certificateName);
  mApManager->SetTlsVerifyDomain(certificateName);
  // The raw pointer is owned until clearAP calls Destroy. It may be null, in which case
  // requestConf sends nothing.
  if (mApClient == nullptr) {
    mApClient = mApManager->CreateApClient(this, appKey, kRequesterId, 0);
    if (mApClient != nullptr) mApClient->SetTimeout(timeouts.requestMs);
  }
}

// ---- Access-point addresses --------------------------------------------------------------------

void XQAPClientManager::embedAP(bool tls) {
  // Works in two stages: addresses stored by an earlier run are used at once, then a fresh
  // resolution is queued whose result is set later for its own host name.
  std::vector<std::string> addresses;
  std::string domain;
  mListeners.runLocked([&] {
    for (XQAPClientListener* listener : mListeners) listener->getIpList(tls, addresses, domain, true);
  });
  // Addresses are filed under their domain, so they are of no use without it.
  if (!addresses.empty() && !domain.empty()) {
    for (const std::string& address : addresses) {
      XQLog::debug() << "SetLocalDnsResult ip: " << address << " isTls:" << tls << ",domain:" << domain;
    }
    mApManager->SetDnsResult(domain, addresses, tls ? ap::kTcpTlsServer : ap::kKvtCryptoServer);
  }
  // resolveAPDomain blocks until the name is resolved or the time is up. On the loop thread it
  // would hold up every other task.
  mRunloopQueue->tryAddTask([this, tls] { resolveAPDomain(tls); });
}

void XQAPClientManager::resolveAPDomain(bool tls) {
  std::vector<std::string> hosts;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    const AreaTable& table = tls ? mDeployment.tlsDomains : mDeployment.kvtDomains;
    // The area must have a row of its own; another area or the global row is not tried instead.
    const auto found = table.find(mAreaCode);
    if (found != table.end()) hosts = found->second;
  }
  if (hosts.empty()) {
    XQLog::error() << "embedAPDomain failed isTls:" << tls;
    return;
  }
  // A random host spreads the clients: the default global row offers five names for each kind,
  // area 1 just one.
  const std::string host = hosts[XQUtil::getRandom(static_cast<int>(hosts.size()))];
  XQLog::debug() << "embedAPDomain:" << host;
  // A resolution cut short by a stop also returns false, but then there is no engine any more and
  // no error is logged.
  if (!embedAPDomain(host, tls) && engine()) XQLog::error() << "embedAPDomain failed isTls:" << tls;
}

bool XQAPClientManager::embedAPDomain(const std::string& host, bool tls) {
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    timeout = mTimeouts.domainResolution;
  }
  int code = -1;
  // The resolution runs on the other queue, so this thread can give up on time even while the
  // lookup hangs. The task may then outlive this call, which is why it carries its own copies of
  // the host and the kind.
  const int status = mTracker.wait(kEmbedDomainKey, code, timeout, [&] {
    mParseDnsQueue->tryAddTask([this, host, tls] { parseAPDomain(host, tls); });
  });
  // Both are needed: a failed lookup also notifies, but with -1.
  return status == XQSemaphoreTracker::kNotified && code == 0;
}

void XQAPClientManager::parseAPDomain(const std::string& host, bool tls) {
  const std::vector<std::string> addresses = mResolve(host);
  if (addresses.empty()) {
    mTracker.notify(kEmbedDomainKey, -1);
    XQLog::debug() << "[embedAPDomain]gethostbyname failed,domain:" << host;
    return;
  }
  if (const std::shared_ptr<XQEventEngine> loop = engine()) {
    // mApManager belongs to the loop, so the addresses are set there. It is tested because the
    // task may run when no access point is set up.
    loop->addTask([this, addresses, host, tls] {
      for (const std::string& address : addresses) {
        XQLog::debug() << "SetDnsResult iplist:" << address << " isTls:" << tls;
      }
      // Handed to the listeners as resolved addresses, the kind embedAP asks them for at the next
      // set-up.
      saveDnsResult(tls, addresses, host);
      if (mApManager) mApManager->SetDnsResult(host, addresses, tls ? ap::kTcpTlsServer : ap::kKvtCryptoServer);
    });
  }
  // Sent once the task is queued, so success means that the name was resolved, not that the
  // addresses are already in use.
  mTracker.notify(kEmbedDomainKey, 0);
}

void XQAPClientManager::saveDnsResult(bool tls, const std::vector<std::string>& addresses, const std::string& host) {
  mListeners.runLocked([&] {
    for (XQAPClientListener* listener : mListeners) listener->setIpList(tls, addresses, host, true);
  });
}

// ---- Listeners and identity ----------------------------------------------------------------------

void XQAPClientManager::addListener(XQAPClientListener* listener) { mListeners.insert(listener); }

void XQAPClientManager::removeListener(XQAPClientListener* listener) { mListeners.erase(listener); }

void XQAPClientManager::addDataReportListener(XQAPClientDataReportListener* listener) {
  mDataReportListeners.insert(listener);
}

void XQAPClientManager::removeDataReportListener(XQAPClientDataReportListener* listener) {
  mDataReportListeners.erase(listener);
}

// Replaces the identity without touching mDnsConfig, so the next configuration answer can still
// overwrite it. It does not announce the switches either; the next enable call does that with the
// new values.
void XQAPClientManager::set(const std::string& appKey, const std::string& appId, int vid, int cid) {
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    mAppKey = appKey;
    mAppId = appId;
    mVid = vid;
    mCid = cid;
  }
}

void XQAPClientManager::onNetworkChanged() {
  std::shared_ptr<XQEventEngine> loop;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // Until a non-empty configuration has arrived, a network change is ignored.
    if (mDnsConfig.empty()) return;
    loop = mEngine;
  }
  if (!loop) return;
  loop->addTask([this] {
    if (mSelector) mSelector->OnNetworkPreChange();
  });
}

// ---- Configuration request -----------------------------------------------------------------------

int XQAPClientManager::sendConfRequest() {
  XQLog::info() << "sendConfRequest";
  // The 0 returned does not tell whether a request was sent: without a loop there is none. The
  // answer comes later through OnPacket.
  if (const std::shared_ptr<XQEventEngine> loop = engine()) loop->addTask([this] { requestConf(); });
  return 0;
}

void XQAPClientManager::requestConf() {
  std::string appKey;
  std::string appId;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // Reopens onReceiveConf, which discards answers for as long as a configuration is stored.
    mDnsConfig.clear();
    appKey = mAppKey;
    appId = mAppId;
  }
  // Both requests are declared out here because |request| points to one of them after the
  // branches. The key is preferred; the app id serves only when there is no key, and with neither
  // nothing is sent.
  ap::protocol::TenvikConfRequest byKey;
  ap::protocol::TenvikConfRequestByAppid byId;
  ap::protocol::TenvikConfRequest* request = nullptr;
  if (!appKey.empty()) {
    byKey.key = appKey;
    request = &byKey;
  } else if (!appId.empty()) {
    byId.key = appId;
    request = &byId;
  } else {
    return;
  }
  quaro::commons::packer out;
  request->pack(out);
  // Built with an explicit length, because packed data may contain zero bytes.
  const std::string packed(reinterpret_cast<const char*>(out.data()), out.length());
  const uint16_t uri = request->get_uri();
  if (mApClient != nullptr) mApClient->SendRequest(uri, ap::protocol::kTenvikConfServiceId, packed, "", "");
}

void XQAPClientManager::OnPacket(const ap::AccessPointGenericResponse& response, bool* /*stop*/) {
  if (response.uri != ap::protocol::TenvikConfResponse::kUri &&
      response.uri != ap::protocol::TenvikConfResponse::kUriByAppid) {
    return;
  }
  // The first two bytes are not part of what the response object reads. The smaller value keeps
  // the subtraction from wrapping: 10 bytes leave 8, a single byte leaves 0.
  const size_t skip = response.payload.size() < 2 ? response.payload.size() : 2;
  quaro::commons::unpacker in(response.payload.data() + skip, response.payload.size() - skip);
  ap::protocol::TenvikConfResponse answer(0);
  answer.unmarshall(in);
  XQLog::info() << "OnPacket:code = " << answer.code << ",uri = " << response.uri;
  // A refused request leaves mDnsConfig empty and the listeners untold.
  if (answer.code != 0) return;
  const int vid = XQStringUtil::convertFromString<int>(readField(answer.detail, ap::protocol::TenvikConfResponse::kDetailVid));
  const int cid = XQStringUtil::convertFromString<int>(readField(answer.detail, ap::protocol::TenvikConfResponse::kDetailCid));
  std::string appKey;
  std::string appId;
  // A request by key is answered with the app id, and a request by app id with the key. The half
  // the answer lacks is taken from what is stored.
  if (answer.uri() == ap::protocol::TenvikConfResponse::kUri) {
    appId = readField(answer.detail, ap::protocol::TenvikConfResponse::kDetailAppId);
    std::lock_guard<std::mutex> guard(mStateMutex);
    appKey = mAppKey;
  } else {
    appKey = readField(answer.detail, ap::protocol::TenvikConfResponse::kDetailAppKey);
    std::lock_guard<std::mutex> guard(mStateMutex);
    appId = mAppId;
  }
  // Called after the branches have released mStateMutex, which onReceiveConf takes again; the
  // mutex is not recursive.
  onReceiveConf(answer.config, appId, vid, cid, appKey);
}

void XQAPClientManager::onReceiveConf(const std::string& config, const std::string& appId, int vid, int cid,
                                      const std::string& appKey) {
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // The first non-empty configuration wins until requestConf clears it. An empty one does not
    // shut the door, so a second answer would be taken and passed on as well.
    if (!mDnsConfig.empty()) {
      XQLog::debug() << "XQAPClientManager already have dnsconfig";
      return;
    }
    mDnsConfig = config;
    mVid = vid;
    mCid = cid;
    mAppId = appId;
    mAppKey = appKey;
  }
  // The identity is stored before the listeners hear of it, and the state lock is released. A
  // listener may thus call enableDataReport straight away and find the app id and vid it needs.
  mListeners.runLocked([&] {
    for (XQAPClientListener* listener : mListeners) listener->onReceiveDNSConfig(config, vid, cid, appId, appKey);
  });
}

void XQAPClientManager::OnTimeout() { XQLog::info() << "OnTimeout"; }

void XQAPClientManager::OnCertVerifyFailed(const quaro::commons::ip::sockaddr_t& server, uint32_t code) {
  XQLog::info() << "OnCertVerifyFailed"
                << "ip:" << quaro::commons::ip::to_string(server) << "  code  " << code;
  // Other failures are only logged, and so are mismatches after the change to the backup name.
  if (code != kCertHostnameMismatch || !mPrimaryDomain) return;
  const std::shared_ptr<XQEventEngine> loop = engine();
  if (!loop) return;
  loop->addTask([this] {
    // Several mismatches may have queued this task before the first ran; the later ones find the
    // change made and stop.
    if (!mApManager || !mPrimaryDomain) return;
    std::string backup;
    {
      std::lock_guard<std::mutex> guard(mStateMutex);
      backup = mDeployment.backupCertificateName;
    }
    XQLog::info() << "set backup domain";
    // Nothing in this class's methods here sets it back, so createReportClient also picks the
    // backup edge name from now on.
    mPrimaryDomain = false;
    mApManager->SetSni(backup);
    mApManager->SetTlsVerifyDomain(backup);
  });
}

// ---- Chat transports -----------------------------------------------------------------------------

protocol::ChatTransport* XQAPClientManager::createKVTTransport(bool enableCrypto,
                                                               const std::string& certificateDomain) {
  // There is no transport without a running loop and a finished set-up, so callers must expect
  // null. The object returned belongs to the caller.
  if (!engine() || !mHelper) return nullptr;
  XQLog::info() << "createKVTTransport enableCrypto:" << enableCrypto;
  auto chat = std::make_unique<protocol::XQKVTChatTransport>();
  // The chat server always proves the certificate name over an encrypted session, whatever the
  // server's crypto flag says: a plain kvt session could be answered or altered by anyone on the
  // path. With an empty name the transport refuses to connect.
  if (!enableCrypto) XQLog::warning() << "createKVTTransport: the kvt server is reached encrypted all the same";
  quaro::transport::CryptoConfig crypto;
  crypto.enable_crypto = true;
  crypto.ignore_certificate = false;
  crypto.ignore_verify_domain = false;
  crypto.sni = certificateDomain;
  crypto.verify_domain = certificateDomain;
  // The transport reports to |chat| and is then given to it, so the two live together. If it
  // cannot be made, the unique_ptr frees |chat| on return.
  quaro::transport::NetworkTransportPtr transport(mHelper->CreateKvtTransport(chat.get(), false, true, crypto, nullptr));
  if (!transport) return nullptr;
  chat->setTransport(std::move(transport));
  return chat.release();
}

protocol::ChatTransport* XQAPClientManager::createTcpTransport(bool enableCrypto,
                                                               const std::string& certificateDomain) {
  if (!engine() || !mHelper) return nullptr;
  XQLog::info() << "createTcpTransport enableCrypto:" << enableCrypto;
  auto chat = std::make_unique<protocol::XQTcpChatTransport>();
  quaro::transport::CryptoConfig crypto;
  crypto.enable_crypto = enableCrypto;
  // The chat server must prove who it is: its chain and its name are checked.
  crypto.ignore_certificate = false;
  crypto.ignore_verify_domain = false;
  crypto.verify_domain = certificateDomain;
  quaro::transport::NetworkTransportPtr transport(mHelper->CreateTcpTransport(chat.get(), false, crypto));
  if (!transport) return nullptr;
  chat->setTransport(std::move(transport));
  return chat.release();
}

// ---- Reporting switches and the report client -------------------------------------------------------

void XQAPClientManager::enableDataReport(bool enable) {
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // Turning on what is already on ends here, but turning off is always announced again.
    if (mDataReportSwitch == 1 && enable) return;
    mDataReportSwitch = enable ? 1 : 0;
  }
  // Called outside the lock, which handleDataReport takes itself.
  handleDataReport();
}

void XQAPClientManager::enableCrashReport(bool enable) {
  {
    // There is no early end for an unchanged value, so each call makes handleDataReport announce
    // both switches again.
    std::lock_guard<std::mutex> guard(mStateMutex);
    mCrashReportSwitch = enable ? 1 : 0;
  }
  handleDataReport();
}

bool XQAPClientManager::handleDataReport() {
  int dataReport = -1;
  int crashReport = -1;
  int vid = 0;
  std::shared_ptr<XQEventEngine> loop;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // Both values are needed, so an app id with a vid of 0 stops here too. The switches stay
    // stored and go out with a later enable call.
    if (mAppId.empty() || mVid == 0) {
      XQLog::info() << "appId is empty,enable data report later";
      return false;
    }
    dataReport = mDataReportSwitch;
    crashReport = mCrashReportSwitch;
    vid = mVid;
    loop = mEngine;
  }
  if (crashReport == 1 || dataReport == 1) {
    initOstrel();
  } else if (loop) {
    // Released on the loop, where the packets are sent, so that it cannot vanish in the middle of
    // a send.
    loop->addTask([this] { mReportClient.reset(); });
  }
  // Comes after initOstrel, which has queued the making of the client. Records that a listener
  // releases now are posted to the loop behind that task and find the client ready.
  mDataReportListeners.runLocked([&] {
    for (XQAPClientDataReportListener* listener : mDataReportListeners) {
      listener->onOstrelReceiveOption(dataReport, vid, crashReport);
    }
  });
  return true;
}

void XQAPClientManager::initOstrel() {
  XQLog::debug() << "initOstrel";
  std::shared_ptr<XQEventEngine> loop;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // The app id becomes the client's token, so no client is made without it.
    if (mAppId.empty()) {
      XQLog::error() << "initOstrel failed,appId is empty";
      return;
    }
    loop = mEngine;
  }
  if (loop) loop->addTask([this] { createReportClient(); });
}

void XQAPClientManager::createReportClient() {
  // An existing client is kept, so repeated announcements make no second one. Without the helper
  // the access point is not set up, and there is nothing to build transports with.
  if (mReportClient || !mHelper) return;
  XQReportClientFactory factory;
  XQReportClientContext context;
  std::string edgeName;
  int area = -1;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    factory = mReportClientFactory;
    context.config.token = mAppId;
    // Follows the same choice as the access-point certificate name.
    edgeName = mPrimaryDomain ? mDeployment.primaryEdgeName : mDeployment.backupEdgeName;
    area = mAreaCode;
  }
  if (!factory) return;
  context.transportFactory = mHelper.get();
  std::unique_ptr<XQReportClientInterface> client = factory(context);
  if (!client) return;
  // The client gets a bare pointer, so the callback is kept in a member. Replacing an old callback
  // is possible because there is no client at this point that could still use it.
  mReportCallback = std::make_unique<DataReportCallback>();
  client->SetReportCallback(mReportCallback.get());
  client->SetEdgeSni(edgeName);
  XQReportAllocatorConfig allocator;
  allocator.accessPointManager = mApManager.get();
  allocator.areaName = getAreaName(area);
  client->Initialize(allocator);
  // Stored last, so a client found in mReportClient has been through Initialize.
  mReportClient = std::move(client);
}

void XQAPClientManager::clearOstrel() {
  XQLog::debug() << "clearOstrel";
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    // Without this, enableDataReport(true) after a restart would see no change and return before a
    // new client is made. The crash switch keeps its value.
    mDataReportSwitch = 0;
  }
  // Released directly instead of by a task, because clearAP calls this after the loop thread has
  // ended.
  mReportClient.reset();
}

void XQAPClientManager::logReportSequence() {
  // One counter for the whole process. It numbers the payloads offered, sent or not, and serves
  // the log alone.
  static std::atomic<uint64_t> sequence{0};
  XQLog::debug() << "sendDataReport"
                 << "seq:" << static_cast<long long>(sequence++);
}

void XQAPClientManager::sendDataReport(const std::string& payload) {
  logReportSequence();
  // Without a loop the payload is dropped, and the caller is not told; sendAndConfirm is the way
  // to learn the outcome.
  if (const std::shared_ptr<XQEventEngine> loop = engine()) {
    loop->addTask([this, payload] { sendReportPacket(payload); });
  }
}

bool XQAPClientManager::sendReportPacket(const std::string& payload) {
  if (!mReportClient) return false;
  XQReportPacket packet;
  packet.type = kReportPacketType;
  packet.flag = kReportPacketFlag;
  {
    // Read at sending time, so a payload made before the configuration arrived carries the
    // identity known now.
    std::lock_guard<std::mutex> guard(mStateMutex);
    packet.vid = static_cast<uint32_t>(mVid);
    packet.value = static_cast<uint32_t>(mCid);
  }
  packet.payload = payload;
  return mReportClient->SendReportPacket(packet);
}

// Waits for the loop to run its task, so calling it on the loop thread would block forever. True
// means that the client accepted each payload.
bool XQAPClientManager::sendAndConfirm(const std::vector<std::string>& payloads) {
  for (size_t i = 0; i < payloads.size(); ++i) logReportSequence();
  const std::shared_ptr<XQEventEngine> loop = engine();
  // With nothing to send a missing loop is no failure.
  if (!loop) return payloads.empty();
  auto taken = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = taken->get_future();
  // The task holds the only reference to the promise: a loop that drops the task unrun (its queue
  // unregistered before or after the task was queued) destroys the promise, which breaks it and
  // ends the wait below.
  loop->addTask([this, payloads, taken = std::move(taken)] {
    bool all = true;
    // The send stands before the && so that a failure does not keep the rest from being tried:
    // with results true, false, true, three are sent and the outcome is false.
    for (const std::string& payload : payloads) all = sendReportPacket(payload) && all;
    taken->set_value(all);
  });
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// ---- Crash records -----------------------------------------------------------------------------------

void XQAPClientManager::reportCrashEvent(const std::string& crashFolder) {
  // Queues the making of the report client ahead of the packets sent below. If the vid is still
  // unknown, this makes no client.
  enableCrashReport(true);
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    if (mAppId.empty()) {
      // The records stay in their file and are reported at a later start.
      XQLog::info() << "reportCrashEvent stop,appId is empty";
      return;
    }
  }
  const std::string recordPath = crashFolder + "/" + kCrashRecordFile;
  if (!XQPathUtil::isFileExist(recordPath)) {
    XQLog::info() << "reportCrashEvent stop,no crash file";
    return;
  }
  std::vector<std::string> payloads;
  bool uploaded = true;
  {
    // The inner block closes the file before it is removed further down.
    std::ifstream records(recordPath);
    std::string line;
    while (std::getline(records, line)) {
      const std::vector<std::string> fields = splitCrashRecord(line);
      // A line with too few fields, such as one that was cut, is passed over and does not count as
      // a failure.
      if (fields.size() < kCrashRecordFields) continue;
      // The recorded folder is ignored and the dump is looked for in |crashFolder|.
      // "/data/d/ab12.dmp" becomes "ab12.dmp" and then the id "ab12"; a name without a dot is
      // taken whole, and an empty path gives an empty id.
      const std::string dumpName = XQPathUtil::lastPathComponent(fields[2]);
      const std::string crashId = dumpName.substr(0, dumpName.find('.'));
      payloads.push_back(crashEventPayload(fields, crashId));
      // The upload stands before the &&, so one failed dump does not keep the others from being
      // tried.
      uploaded = uploadCrashDump(crashFolder, fields[9], crashId) && uploaded;
    }
  }
  const bool reported = sendAndConfirm(payloads);
  // The file goes only when everything got through. Otherwise the next call reads all records
  // again: their events are sent once more, but dumps already uploaded have been deleted and count
  // as done.
  if (uploaded && reported) XQPathUtil::removeFile(recordPath, false);
}

std::string XQAPClientManager::crashEventPayload(const std::vector<std::string>& fields, const std::string& crashId) {
  const int64_t now = XQTimeUtil::intTimestamp();
  pb::ChatCrashEvent event;
  event.set_lts(now);
  {
    // The vid and the key are those of the present run, since the record does not hold them.
    std::lock_guard<std::mutex> guard(mStateMutex);
    event.set_vid(mVid);
    event.set_appkey(mAppKey);
  }
  // The positions are those in which XQCrashMonitor::formatRecord writes its 16 fields and must
  // change together with it. Fields 0, 3 and 7, the dump size, the signal number and the signal
  // code, are not reported.
  event.set_sdkserviceid(fields[8]);
  event.set_uid(fields[14]);
  // Measures this run, from the making of the manager until now, not the run that crashed.
  event.set_elapse(now - mStartTime);
  event.set_crashver(1);
  event.set_dmptype(1);
  event.set_lstlts(XQStringUtil::convertFromString<long long>(fields[12]));
  event.set_lstcrashaddr(XQStringUtil::convertFromString<long long>(fields[4]));
  event.set_lstldbegin(XQStringUtil::convertFromString<long long>(fields[5]));
  event.set_lstldend(XQStringUtil::convertFromString<long long>(fields[6]));
  event.set_lstsdkver(fields[13]);
  event.set_lstnetwork(XQStringUtil::convertFromString<int>(fields[11]));
  event.set_lstcrashuid(crashId);
  event.set_isdumpfile(fields[2].empty() ? 0 : 1);
  event.set_os(XQStringUtil::convertFromString<int>(fields[10]));
  event.set_deviceid(fields[9]);
  event.set_modulename(fields[1]);
  event.set_modulebuildno(kModuleBuildNo);
  event.set_did(fields[15]);
  event.set_cpuarch(XQUtil::getCPUArch());
  event.set_account(fields[14]);
  // The same kind of envelope the report service uses, with an id of its own for crash events.
  pb::OstrelData envelope;
  envelope.set_id(kCrashEventId);
  envelope.set_msg(event.SerializeAsString());
  return envelope.SerializeAsString();
}

bool XQAPClientManager::uploadCrashDump(const std::string& folder, const std::string& requestId,
                                        const std::string& crashId) {
  const std::string base = folder + "/" + crashId;
  const std::string zipPath = base + ".zip";
  const std::string dumpPath = base + ".dmp";
  const std::string logPath = base + ".log";
  // A missing dump counts as done. Otherwise a record whose dump was already uploaded would keep
  // the record file from being removed.
  if (crashId.empty() || !XQPathUtil::isFileExist(dumpPath)) {
    XQLog::info() << "dmp file not exist";
    return true;
  }
  // The SDK log is copied under the crash's name, so the archive holds a copy that can be deleted
  // afterwards without touching the log in use.
  XQPathUtil::copyFile(XQLog::getInstance(XQLog::kSdkLog)->logPath() + "/tenvik.log", logPath);
  XQLog::info() << "create zip file:" << crashId << ".zip";
  // On failure the dump stays, so a later call can try again.
  if (!XQUtil::createZip(zipPath, {dumpPath, logPath}) || !XQPathUtil::isFileExist(zipPath)) {
    XQLog::error() << "XQAPClientManager::uploadCrashDump() file not exist: " << zipPath;
    return false;
  }
  XQLog::info() << "upload zip file:" << crashId << ".zip";
  std::string url;
  {
    std::lock_guard<std::mutex> guard(mStateMutex);
    url = mDeployment.crashUploadUrl;
  }
  // Up to two attempts, each with a request object of its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    XQHttpRequest request(url, XQVector<std::string>(), zipPath, 300);
    std::string response;
    // The record's install id fills the install-id field; the dump's uid names both the crash
    // and the request.
    const long status = request.uploadCrashDump(crashId, requestId, crashId, zipPath, "dmp", response,
                                                [](double, double) {});
    XQLog::info() << "XQAPClientManager::uploadCrashDump() return code: " << status
                  << " and response : " << response;
    if (status >= 200 && status <= 299) {
      // The dump goes last: if the process ends between these steps, the dump is still there and
      // is uploaded again instead of being lost track of.
      XQPathUtil::removeFile(zipPath, false);
      XQPathUtil::removeFile(logPath, false);
      XQPathUtil::removeFile(dumpPath, false);
      return true;
    }
    // With 401 the server refuses the request's authorization, and repeating the same request
    // would not change that.
    if (status == 401) break;
  }
  // The archive, the log copy and the dump are left in place for the next call.
  return false;
}

}  // namespace tenvik
