#pragma once
// The server-configuration manager of one client. It keeps the parsed server configuration (per
// kind of server a host list and its priority buckets, plus the switches and settings the
// configuration carries), caches the configuration text in "server.json" in the work folder,
// downloads it (from the access point and an HTTP(S) configuration server at once, then a TCP
// configuration server as a last resort), and chooses hosts for the session, the REST layer, the
// report layer and its own downloads. It also keeps the access-point address file
// "xq_ap_config.json" for the access-point client manager. The configuration manager makes one
// at its init and keeps it for the client's life.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "foundation/XQMap.h"
#include "foundation/XQVector.h"
#include "src/runtime/XQAPClientListener.h"
#include "src/runtime/XQAPClientManagerInterface.h"

namespace tenvik {
namespace protocol {
class LogSink;
}
namespace test {
class XQDNSManagerPeer;
}

class XQConfigManager;
class XQRequestReport;
class XQSemaphoreTracker;
class XQTaskQueue;

class XQDNSManager : public XQAPClientListener {
 public:
  // The kinds of server, used as list index everywhere.
  enum XQHostType : int {
    HOST_RESOLVER = 0,      // HTTP(S) configuration servers ("resolver")
    HOST_TCP_RESOLVER = 1,  // TCP configuration servers ("tcp_resolver" and derived entries)
    HOST_IM = 2,            // chat servers ("plexo-im" or "plexo-im-tls")
    HOST_REST = 3,          // REST servers ("rest")
    HOST_MONITOR = 4,       // report servers ("mserver-im")
    HOST_KVT = 5,           // kvt servers ("plexo-kvt")
  };
  static constexpr int kHostTypeCount = 6;
  // Kinds with priority buckets (all but kvt).
  static constexpr int kBucketTypeCount = 5;

  // One configured server; a plain value copied freely.
  struct Host {
    std::string domain;
    std::string ip;
    int32_t port = -1;  // -1: no port
    std::string protocol;
    std::string channel;
    bool tls = false;

    // The ip when set, else the domain; a host without an address is invalid.
    const std::string& address() const { return ip.empty() ? domain : ip; }
    // The protocol as configured when its lower-case form contains "http", else "http".
    std::string getProtocol() const;
    // getProtocol() + "://" + address(), and ":" + port when there is one.
    std::string toUrl() const;
  };

  using HostList = XQVector<Host>;
  using Buckets = XQMap<int, XQVector<Host>>;

  // The parsed configuration. Each list and map carries its own lock; the switch and the two
  // texts are guarded by fieldsMutex.
  struct DNSConfig {
    mutable std::mutex fieldsMutex;
    bool enableDataReport = false;
    std::string deployName;
    std::string fileVersion = "1";
    // End of validity in ms since the epoch; -1: no configuration.
    std::atomic<int64_t> validBefore{-1};
    std::array<HostList, kHostTypeCount> hosts;
    std::array<Buckets, kBucketTypeCount> buckets;
    // Address (with ":" and port when there is one) to channel name.
    XQMap<std::string, std::string> channels;

    // Empties every list, bucket map and the channel map, clears the data-report switch and
    // both texts; the validity stays.
    void reset();
    // Takes over every list, bucket map, the channel map, the switch and the texts of |other|;
    // the validity stays.
    void replaceWith(const DNSConfig& other);
    std::string getFileVersion() const;
    bool isDataReportEnabled() const;
  };

  // The serving settings: type 0 normal, 1 short connections, 2 service disabled.
  struct XQServingConfig {
    int32_t servingType = 0;
    int32_t idleSeconds = 180;
    int32_t delaySeconds = 180;
  };

  // The heartbeat intervals in ms, for mobile networks and wifi.
  struct XQHeartbeatConfig {
    bool valid = false;
    int32_t mobileDefault = 180000;
    int32_t mobileMin = 120000;
    int32_t mobileMax = 270000;
    int32_t wifiDefault = 120000;
    int32_t wifiMin = 30000;
    int32_t wifiMax = 270000;
  };

  // The service's built-in configuration sources (deployment values); tests point them at
  // loopback servers.
  struct ServerDefaults {
    // Default configuration URL, and the one taken when only HTTPS may be used.
    std::string DNSUrl = "https://dns.tenvik.chat/tenvik/server.json";
    std::string DNSUrl_HTTPS = "https://dns.tenvik.chat/tenvik/server.json";
    // Backup configuration URL.
    std::string DNSIp = "https://dns-backup.tenvik.chat/tenvik/server.json";
    // Host name of the built-in TCP configuration servers.
    std::string tcpHostName = "dns.tenvik.chat";
    // Addresses of the two built-in TCP configuration servers.
    std::array<std::string, 2> tcpAddresses{"203.0.113.20", "198.51.100.20"};
    // Port of the TCP configuration servers.
    int32_t tcpPort = 2020;
  };

  // How long the download steps wait; tests shorten them.
  struct Timeouts {
    // The caller's wait for the first answer of a download.
    std::chrono::milliseconds confWait{5000};
    // The time-out interval of an HTTP configuration request, in seconds.
    long httpTimeoutSeconds = 32;
    // Connecting to a TCP configuration server, in seconds.
    int tcpConnectSeconds = 10;
    // Waiting for a TCP configuration server's answer.
    std::chrono::microseconds tcpReceive{20000000};
  };

  // Validity of a downloaded configuration.
  static constexpr int64_t kValidityMs = 86400000;
  // A resolved access-point address list is in date this long.
  static constexpr int64_t kApListValidityMs = 604800000;

  // Held around every read and write of the cache file, by every manager of the process.
  static std::recursive_mutex g_mutex;

  // A manager of the configuration of |configManager| (not owned; it must outlive this manager)
  // that asks the access point through |apClientManager| (may be null: no download through the
  // access point). Registers with the access point and restores the stored application identity.
  XQDNSManager(XQConfigManager* configManager, std::shared_ptr<XQAPClientManagerInterface> apClientManager);
  // Stops the download work (see shutdown).
  ~XQDNSManager() override;
  XQDNSManager(const XQDNSManager&) = delete;
  XQDNSManager& operator=(const XQDNSManager&) = delete;

  // Ends the background work: cancels a caller's wait for a download, drops the queued downloads,
  // waits for a running one and unregisters from the access point. Later downloads do nothing.
  void shutdown();

  // Registers this manager as listener of the access point, when there is one.
  void addListener();
  // The protocol log sink (not owned) handed to the TCP configuration connections.
  void setLogInstance(protocol::LogSink* sink);
  void setServerDefaults(const ServerDefaults& defaults);
  void setTimeouts(const Timeouts& timeouts);

  // ---- Configuration and cache -----------------------------------------------------------------

  // Parses the configuration |text| (or, with |fromFile|, the cache file) into |config| (always
  // this manager's own). 303 when it does not parse or has no "plexo-im"; nothing changes then.
  std::shared_ptr<XQError> parseDnsServer(DNSConfig& config, const std::string& text, bool fromFile);
  // Parses the cache file.
  std::shared_ptr<XQError> LoadDNSConfig();
  // Parses the cache file and shuffles the lists; 400 when there is no cache file.
  std::shared_ptr<XQError> getDnsListFromLocal();
  // Always "1".
  std::string getFileVersion() const { return "1"; }
  // Makes the configuration current, then answers the GCM switch.
  bool isEnabledGCM();
  // The TLS switch of the downloaded configuration, or the private options' in private mode.
  bool isEnableTLSConnect();
  // Whether the options name a custom configuration URL.
  bool isCustomDns();
  // Records the channel of |host| under its address (and port) unless the address has one.
  void urlChannelMapping(const Host& host, DNSConfig& config);
  // The channel recorded for exactly |text|, or empty.
  std::string getUrlChannel(const std::string& text);
  // Packs the cache file into a gzip file at |path| when it exists; returns |path|.
  std::string compress2GZfile(const std::string& path);

  // The serving settings, read under their lock.
  XQServingConfig servingConfig();
  // Replaces the serving settings under their lock.
  void setServingConfig(const XQServingConfig& config);
  // The heartbeat settings, read under their lock.
  XQHeartbeatConfig heartbeatConfig();
  // Whether the configuration allows uploads in parts.
  bool isUploadInPartsEnabled() const { return mUploadInPartsEnabled; }
  // Whether the configuration in use came from the TCP fallback; it stays so until an
  // authenticated configuration (access point, HTTP(S), cache file) replaces it. Such a
  // configuration is not authenticated: it is kept in memory only (never written to the cache
  // file), names no REST host, no resolver for the next download and no app key, and the
  // session sends no password or token on its strength.
  bool isFromTcpServer() const { return mFromTcpServer; }
  // The error text of what an unauthenticated configuration refuses.
  static constexpr const char* kUnauthenticatedConfigText =
      "the server configuration came from the unauthenticated plain-TCP fallback";
  // The identifiers the access point returned with the configuration.
  int vid() const { return mVid; }
  int cid() const { return mCid; }
  // Whether a configuration exists (its validity is not -1).
  bool hasConfig() const { return mDNSConfig.validBefore != -1; }

  // ---- Download ----------------------------------------------------------------------------------

  // Makes the configuration current: nothing while it is in date, else the cache file or a
  // download. Does nothing in sandbox or private mode.
  void checkDNS();
  // Downloads the configuration from the access point and an HTTP(S) server at once (then a TCP
  // server) and waits for the first answer; |report| (may be null) records the steps. Always 0:
  // callers see the outcome in the configuration.
  std::shared_ptr<XQError> getDnsListFromServer(std::shared_ptr<XQRequestReport> report);
  // Whether the last getDnsListFromServer brought a configuration (from the access point, an
  // HTTP(S) server or the TCP fallback); false when every source failed or the wait ran out.
  bool lastDownloadBroughtConfig();
  void onReceiveDNSConfig(const std::string& config, int vid, int cid, const std::string& appId,
                          const std::string& appKey) override;
  // The configuration URL of an attempt: a resolver of the configuration, else the custom,
  // backup (|backup|) or default URL, with the query of this application.
  std::string buildUrl(bool backup);
  // Percent-encodes |text| (letters, digits and "-._~" stay).
  static std::string url_encode(const std::string& text);
  // The request text of the TCP configuration protocol.
  std::string buildReq();
  // One TCP request to |host|:|port|; |answer| gets the answer frame. 304 when no connection.
  std::shared_ptr<XQError> DownloadDNSFile(const std::string& host, int port, std::string& answer);
  // Checks the TCP answer |answer| and replaces it by the configuration it carries; 303 when it
  // is not JSON, 401 when it is not a successful configuration answer.
  static std::shared_ptr<XQError> parseBodyFromTCPDnsServer(std::string& answer);
  // The TCP fallback with at most two attempts; |answer| gets the configuration text.
  std::shared_ptr<XQError> getDnsListFromTCPServer(std::string& answer, std::shared_ptr<XQRequestReport> report);

  // ---- Host choice -------------------------------------------------------------------------------

  // The host at |position| of the |type| list.
  std::shared_ptr<XQError> getHost(int type, Host& host, int position);
  // The host at the current position of the |type| list; |check| makes the configuration
  // current first.
  std::shared_ptr<XQError> getCurrentHost(int type, Host& host, bool check);
  // The host after the current one (a download when the list wraps); the position moves.
  std::shared_ptr<XQError> getNextAvailableHost(int type, Host& host, bool check);
  // The first host of the |priority| bucket of |type|, else the current (priority 1 or a single
  // host) or the next host.
  std::shared_ptr<XQError> getHostWithPriority(int priority, int type, Host& host, bool check);
  // The first REST host with protocol https from the current (or, with |next|, the following)
  // position.
  std::shared_ptr<XQError> getHttpsRestHost(Host& host, bool next, bool check);
  // The first https host of the REST bucket |priority|, else the current or next REST host.
  std::shared_ptr<XQError> getHttpsHostWithPriority(Host& host, int priority, bool check);
  // The host of |type| taken from the private options; 304 when they name none.
  std::shared_ptr<XQError> getPrivateHost(int type, Host& host);
  // Forgets the configuration's validity and resets positions, serving and heartbeat settings.
  void clearDnsConfig();
  // Resets the positions and shuffles every list and bucket.
  void randomOffer();
  // Shuffles |hosts|.
  void randomServers(HostList& hosts);

  // ---- Access-point address file -----------------------------------------------------------------

  void getIpList(bool tls, std::vector<std::string>& ips, std::string& domain, bool resolved) override;
  void setIpList(bool tls, const std::vector<std::string>& ips, const std::string& domain, bool resolved) override;
  // Restores the application identity stored with the access-point addresses.
  void loadLocalAPConfig();

 private:
  friend class test::XQDNSManagerPeer;

  // The host list of |type|, or null for a type outside the table.
  HostList* hostList(int type);
  // Whether the server-configuration download is switched off in the options.
  bool isPrivateMode();
  // The private REST host into |host|, or 1 after logging |failureLog|.
  std::shared_ptr<XQError> privateRestHost(Host& host, const char* failureLog);
  // Logs |host| and answers 0, or 304 when it has no address (|host| is then not given out).
  std::shared_ptr<XQError> acceptHost(int type, const Host& found, Host& host);
  std::shared_ptr<XQError> refuseUnauthenticatedRestHost();
  // parseDnsServer; the configuration of an |authenticated| source alone may name the app key.
  std::shared_ptr<XQError> parseConfig(DNSConfig& config, const std::string& text, bool fromFile, bool authenticated);
  // Parses |text| (the cache file with |fromFile|) into the configuration in use and keeps the
  // unauthenticated mark in step with it.
  std::shared_ptr<XQError> adoptConfig(const std::string& text, bool fromFile, bool authenticated);
  // The HTTP download with its TCP fallback, on "TcpDnsTaskQueue".
  void downloadTask(const std::shared_ptr<XQRequestReport>& report);
  // Whether an authenticated configuration arrived in the download under way.
  bool configReceived();
  // Shuffles, caches |text| in the cache file and stamps the new validity (saved only with the
  // file).
  void acceptDownloadedConfig(const std::string& text);
  // Writes |text| as the whole cache file; whether it was written.
  bool writeCacheFile(const std::string& text);
  // The query key and value of this application: app key, else app id.
  void applicationKey(std::string& key, std::string& value, bool encodeAppKey);
  int64_t now() const;

  XQConfigManager* mConfigManager;
  DNSConfig mDNSConfig;
  std::atomic<bool> mEnableGCM{false};
  std::atomic<bool> mFromTcpServer{false};
  std::array<std::atomic<int32_t>, kHostTypeCount> mCurrentIndex{};
  std::string mDnsFilePath;
  std::recursive_mutex mServingMutex;
  XQServingConfig mServingConfig;
  std::recursive_mutex mHeartbeatMutex;
  XQHeartbeatConfig mHeartbeatConfig;
  std::mutex mExtensionMutex;
  std::string mDiscoverKey;
  std::string mLocationKey;
  std::mutex mQueueMutex;
  std::shared_ptr<XQTaskQueue> mTaskQueue;  // guarded by mQueueMutex; null after shutdown
  std::shared_ptr<XQSemaphoreTracker> mSemaphoreTracker;
  std::mutex mPrivateRestMutex;
  Host mPrivateRestHost;
  std::atomic<protocol::LogSink*> mLogSink{nullptr};
  std::atomic<bool> mUploadInPartsEnabled{true};
  std::atomic<bool> mTlsEnabled{false};
  std::shared_ptr<XQAPClientManagerInterface> mApClientManager;
  std::atomic<int> mVid{0};
  std::atomic<int> mCid{0};
  bool mConfigReceived = false;  // guarded by mDownloadMutex
  bool mTcpAnswered = false;     // guarded by mDownloadMutex: the last download's TCP fallback answered
  std::mutex mOriginMutex;       // orders each replacement of the configuration with its mark
  std::mutex mDownloadMutex;
  std::mutex mSettingsMutex;
  ServerDefaults mServerDefaults;
  Timeouts mTimeouts;
  std::atomic<bool> mShutDown{false};
  // The wall clock in ms since the epoch; tests replace it.
  std::function<int64_t()> mClock;
};

}  // namespace tenvik
