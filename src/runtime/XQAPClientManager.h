#pragma once
// The network runtime's owner object: runs the one event loop on its thread "ap", builds the
// transport library's platform and the access point of the service area on it, asks the access
// point for the server configuration, makes the chat transports of the protocol client, and
// carries analytics payloads and the crash records of earlier runs out through the report client.
// The core client makes one with the work path and the install UUID and starts it with init when
// the server configuration is downloaded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "src/runtime/DataReportCallback.h"
#include "src/runtime/XQAPClientDataReportListener.h"
#include "src/runtime/XQAPClientListener.h"
#include "src/runtime/XQAPClientManagerInterface.h"
#include "src/runtime/XQEventEngine.h"
#include "src/runtime/XQReportClientInterface.h"
#include "src/runtime/XQTransportDelegateImpl.h"
#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"
#include "transport/access_point/access_point_factory_sdk_impl.h"
#include "transport/access_point/access_point_manager_interface.h"
#include "transport/access_point/ip_stack_selector_impl.h"
#include "transport/transport/network_transport_helper.h"

namespace tenvik {

namespace test {
class XQAPClientManagerPeer;
}

class XQAPClientManager : public XQAPClientManagerInterface,
                          public quaro::access_point::IAccessPointClientCallback {
 public:
  // Lists of one kind of server per service area code (-1 global).
  using AreaTable = std::map<int, std::vector<std::string>>;

  // The service's own servers and names: built-in access points per area, the certificate names
  // their TLS servers and the report edges present, and where crash dumps are uploaded.
  struct Deployment {
    AreaTable kvtAddresses;  // IPv4 access points reached over kvt
    AreaTable tlsAddresses;  // IPv4 access points reached over TLS
    AreaTable kvtDomains;    // access-point host names for kvt
    AreaTable tlsDomains;    // access-point host names for TLS
    std::string primaryCertificateName;
    std::string backupCertificateName;
    // The report-edge names that go with the primary and the backup certificate name.
    std::string primaryEdgeName;
    std::string backupEdgeName;
    // The host-name suffix of the edge names the transport library makes from edge addresses.
    std::string edgeDomainSuffix;
    std::string crashUploadUrl;
    // Ports of the kvt and TLS access points; empty keeps the access point's default ports.
    std::vector<uint16_t> kvtPorts;
    std::vector<uint16_t> tlsPorts;
    // The deployment's own root certificate (PEM), trusted beside the built-in public roots by
    // certificate checks and TLS connections; empty: none.
    std::string onPremisesRootCertificate;
    // The access points' common certificate-substrings table (raw bytes) for the kvt proofs;
    // empty: the chains are inflated against the certificates alone.
    std::string commonCertSubstrings;
  };

  // How long the runtime waits for its peers.
  struct Timeouts {
    // For the resolution of one access-point host name.
    std::chrono::milliseconds domainResolution{2000};
    // For one access-point request, its retries included.
    int requestMs = 10000;
  };

  // The requester id the access point knows this library by.
  static constexpr char kRequesterId[] = "7395160284";
  // The library's build number as the crash events carry it.
  static constexpr int64_t kModuleBuildNo = 1737364753;
  // The report packet kind and flag byte of an analytics payload.
  static constexpr uint8_t kReportPacketType = 6;
  static constexpr uint8_t kReportPacketFlag = 20;

  // The values of the service's deployment.
  static const Deployment& defaultDeployment();
  // Makes |pem| the on-premises root the transport library trusts (empty: none). False when |pem|
  // holds no certificate; then no on-premises root is trusted at all.
  static bool applyOnPremisesRootCertificate(const std::string& pem);
  // The root certificate |pem| names, as applyOnPremisesRootCertificate would trust it: its first
  // PEM block with tidied lines (texts that differ only in line ends, blank lines or text around
  // the block give the same); empty when |pem| holds none.
  static std::string onPremisesRootBlock(const std::string& pem);
  // Installs |table| as the common certificate-substrings table of the kvt proofs; empty installs
  // nothing. False, with nothing changed, when |table| is not the published table.
  static bool applyCommonCertSubstrings(const std::string& table);
  // The name of |areaCode| ("GLOBAL", "CN", "NA", "EU", "AS", "JP", "IN"); "GLOBAL" for a code
  // that names no area.
  static std::string getAreaName(int areaCode);
  // Appends to |out| the addresses of |areaCode| in |table|: for -1 one address drawn at random
  // from every area in ascending code order, else every address of exactly that area in order.
  static void getPredefineIPList(int areaCode, const AreaTable& table, std::vector<std::string>& out);

  // A runtime for the work folder |workPath| and the install |installId|; no thread or loop yet.
  XQAPClientManager(const std::string& workPath, const std::string& installId);
  // Stops the runtime (clear) and ends its worker threads.
  ~XQAPClientManager() override;
  XQAPClientManager(const XQAPClientManager&) = delete;
  XQAPClientManager& operator=(const XQAPClientManager&) = delete;

  // Replaces the deployment values with |deployment|; takes effect at the next init.
  void setDeployment(const Deployment& deployment);
  // Replaces the waits with |timeouts|; takes effect at the next init.
  void setTimeouts(const Timeouts& timeouts);
  // Report clients are made by |factory| (the transport library's by default; empty: none);
  // without one, analytics payloads and crash records stay where they are.
  void setReportClientFactory(XQReportClientFactory factory);

  // ---- protocol::XQAPClientManagerInterface ----
  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override;
  // Called on the loop thread. The kvt transport checks the server's certificate against the
  // TLS name |certificateDomain|.
  protocol::ChatTransport* createKVTTransport(bool enableCrypto, const std::string& certificateDomain) override;
  // Called on the loop thread. With |enableCrypto| the server's certificate chain and its name
  // |certificateDomain| are verified; a server that fails either is not connected.
  protocol::ChatTransport* createTcpTransport(bool enableCrypto, const std::string& certificateDomain) override;

  // ---- XQAPClientManagerInterface ----
  void init(const std::string& appKey, XQChatConfigs::AreaCode areaCode, const std::string& appId) override;
  void sendDataReport(const std::string& payload) override;
  void enableDataReport(bool enable) override;
  void addListener(XQAPClientListener* listener) override;
  void removeListener(XQAPClientListener* listener) override;
  void addDataReportListener(XQAPClientDataReportListener* listener) override;
  void removeDataReportListener(XQAPClientDataReportListener* listener) override;
  int sendConfRequest() override;
  void clear() override;
  void onNetworkChanged() override;
  void set(const std::string& appKey, const std::string& appId, int vid, int cid) override;
  // Never on the loop thread: it waits for the loop to take the crash events. The record file
  // goes only once every event was taken by a report client and every dump was uploaded (or had
  // no dump file); otherwise it stays for the next start.
  void reportCrashEvent(const std::string& crashFolder) override;

  // Sets the crash-report switch to |enable| and tells the data-report listeners.
  void enableCrashReport(bool enable);

  // ---- quaro::access_point::IAccessPointClientCallback (loop thread) ----
  // Takes the answer to the configuration request in flight; answers to anything else are ignored.
  void OnPacket(const quaro::access_point::AccessPointGenericResponse& response, bool* stop) override;
  void OnTimeout() override;
  // A certificate of access point |server| failed its check with |code|; a name mismatch makes the
  // access point use the backup certificate name from then on.
  void OnCertVerifyFailed(const quaro::commons::ip::sockaddr_t& server, uint32_t code) override;

 private:
  friend class test::XQAPClientManagerPeer;

  std::shared_ptr<XQEventEngine> engine();
  void initAP();
  void clearAP();
  // The loop's first task: the platform, the transport helper, the access point and its client.
  void setUpAccessPoint();
  // Hands the stored addresses of the TLS (|tls|) or kvt access points to the access point and
  // queues the resolution of the area's host name.
  void embedAP(bool tls);
  // On "APRunloop": resolves one host name of the area, waiting for it a bounded time.
  void resolveAPDomain(bool tls);
  bool embedAPDomain(const std::string& host, bool tls);
  // On "parseDns": resolves |host| and hands its addresses to the loop.
  void parseAPDomain(const std::string& host, bool tls);
  void saveDnsResult(bool tls, const std::vector<std::string>& addresses, const std::string& host);

  void requestConf();
  void onReceiveConf(const std::string& config, const std::string& appId, int vid, int cid,
                     const std::string& appKey);

  // Whether reporting could be decided (app id and vid known); tells the listeners when it was.
  bool handleDataReport();
  void initOstrel();
  void clearOstrel();
  void createReportClient();
  // On the loop: hands |payload| to the report client; false when there is none or it refuses.
  bool sendReportPacket(const std::string& payload);
  void logReportSequence();
  // Hands |payloads| to the report client in order and waits for the loop; true when every one
  // was taken, false (at once) when the loop drops or refuses the task.
  bool sendAndConfirm(const std::vector<std::string>& payloads);
  bool uploadCrashDump(const std::string& folder, const std::string& requestId, const std::string& crashId);
  std::string crashEventPayload(const std::vector<std::string>& fields, const std::string& crashId);

  // Guards the identity, the cached configuration, the switches, the settings and the engine
  // pointer; never held while calling out.
  std::mutex mStateMutex;
  std::string mAppKey;
  std::string mAppId;
  int mAreaCode = -1;
  std::string mDnsConfig;
  const std::string mWorkPath;
  int mVid = 0;
  int mCid = 0;
  int mDataReportSwitch = -1;
  int mCrashReportSwitch = -1;
  Deployment mDeployment;
  Timeouts mTimeouts;
  XQReportClientFactory mReportClientFactory;

  XQSet<XQAPClientListener*> mListeners;
  XQSet<XQAPClientDataReportListener*> mDataReportListeners;
  XQSemaphoreTracker mTracker;
  std::shared_ptr<XQTaskQueue> mRunloopQueue;
  std::shared_ptr<XQTaskQueue> mParseDnsQueue;
  std::function<std::vector<std::string>(const std::string&)> mResolve;

  // Serialises init and clear.
  std::mutex mLifecycleMutex;

  // Made, used and released on the loop thread (released by clearAP once the loop has ended).
  quaro::access_point::IAccessPointClient* mApClient = nullptr;
  std::unique_ptr<quaro::access_point::IAccessPointManager> mApManager;
  std::unique_ptr<quaro::access_point::AccessPointFactorySdkImpl> mFactory;
  std::unique_ptr<quaro::access_point::IpStackSelectorImpl> mSelector;
  std::unique_ptr<quaro::transport::NetworkTransportHelper> mHelper;
  std::shared_ptr<XQTransportDelegateImpl> mDelegate;
  std::unique_ptr<XQReportClientInterface> mReportClient;
  std::unique_ptr<DataReportCallback> mReportCallback;
  bool mPrimaryDomain = true;

  std::shared_ptr<XQEventEngine> mEngine;  // guarded by mStateMutex
  std::thread mLoopThread;

  const std::string mInstallId;
  const int64_t mStartTime;
};

}  // namespace tenvik
