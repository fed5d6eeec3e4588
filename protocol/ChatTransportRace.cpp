#include "protocol/ChatTransportRace.h"

#include <chrono>
#include <future>

#include "src/utils/XQUtil.h"

namespace tenvik::protocol {

ChatTransportRace::~ChatTransportRace() {
  cancel();
  std::shared_ptr<XQEventEngine> engine;
  {
    std::lock_guard<std::mutex> guard(mSettingsLock);
    if (mManager) engine = mManager->getEventEngine();
  }
  if (!engine) return;
  // Tasks run in order: once this one ran, no earlier task and no transport callback is left
  // that could reach this object.
  std::promise<void> done;
  engine->addTask([this, &done] {
    mKvt.reset();
    mTcp.reset();
    done.set_value();
  });
  done.get_future().wait();
}

void ChatTransportRace::setKVTServer(const std::string& host, int port, bool crypto,
                                     const std::string& certificateName) {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  mKvtHost = host;
  mKvtPort = port;
  mKvtCrypto = crypto;
  mKvtCertificate = certificateName;
}

void ChatTransportRace::clearKVTServer() { setKVTServer("", 0, false, ""); }

void ChatTransportRace::setApClientManager(std::shared_ptr<XQAPClientManagerInterface> manager) {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  mManager = std::move(manager);
}

void ChatTransportRace::setCertificateNames(const std::string& kvtDefault, std::vector<std::string> chatDomains,
                                            std::vector<std::string> wildcards) {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  mKvtDefaultCertificate = kvtDefault;
  mChatDomains = std::move(chatDomains);
  mWildcards = std::move(wildcards);
}

bool ChatTransportRace::active(int primaryPort) const {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  return !mKvtHost.empty() && primaryPort != 0;
}

bool ChatTransportRace::post(std::function<void()> task) {
  std::shared_ptr<XQEventEngine> engine;
  {
    std::lock_guard<std::mutex> guard(mSettingsLock);
    if (mManager) engine = mManager->getEventEngine();
  }
  if (!engine) return false;
  engine->addTask(std::move(task));
  return true;
}

std::string ChatTransportRace::tcpCertificateName(const std::string& host) const {
  std::string name;
  for (size_t i = 0; i < mChatDomains.size() && i < mWildcards.size(); ++i) {
    if (!mChatDomains[i].empty() && host.find(mChatDomains[i]) != std::string::npos) name = mWildcards[i];
  }
  // The server's certificate is always checked against a name: the chosen host itself when the
  // host is in no chat domain.
  return name.empty() ? host : name;
}

void ChatTransportRace::connectTransport(ChatTransport& transport, const std::string& host, int port, int timeout,
                                         bool tcp) {
  if (XQUtil::isIP(host)) {
    transport.connect(host, port, timeout, "");
    return;
  }
  const std::vector<std::string> addresses = XQUtil::parseDns(host);
  if (addresses.empty()) {
    if (tcp) log(LOG_ERROR, LOG_AREA_TRANSPORT, "parse tcp server domain to ip error");
    return;
  }
  transport.connect(addresses.front(), port, timeout, "");
}

bool ChatTransportRace::connect(const Server& primary, const Server& backup, int timeoutSeconds) {
  if (mState.load() > kNone) return true;
  std::shared_ptr<XQAPClientManagerInterface> manager;
  std::string kvtHost, kvtCertificate;
  int kvtPort = 0;
  bool kvtCrypto = false;
  {
    std::lock_guard<std::mutex> guard(mSettingsLock);
    manager = mManager;
    kvtHost = mKvtHost;
    kvtPort = mKvtPort;
    kvtCrypto = mKvtCrypto;
    kvtCertificate = mKvtCertificate.empty() ? mKvtDefaultCertificate : mKvtCertificate;
  }
  if (!manager || !manager->getEventEngine()) return false;
  {
    std::lock_guard<std::mutex> guard(mWaitLock);
    mWaiting = true;
    mWaitOutcome = -1;
  }
  post([this, manager, kvtHost, kvtPort, kvtCrypto, kvtCertificate, timeoutSeconds] {
    if (!mKvt) mKvt.reset(manager->createKVTTransport(kvtCrypto, kvtCertificate));
    if (!mKvt) return;
    mKvt->setObserver(this);
    connectTransport(*mKvt, kvtHost, kvtPort, timeoutSeconds, false);
  });
  Server target = primary;
  if (primary.host.empty() || primary.port == 0) {
    log(LOG_ERROR, LOG_AREA_TRANSPORT, "ChatClient::connect server empty,use backup server");
    target = backup;
  }
  if (!target.host.empty() && target.port != 0) {
    post([this, manager, target, timeoutSeconds] {
      if (!mTcp) mTcp.reset(manager->createTcpTransport(target.tls, tcpCertificateName(target.host)));
      if (!mTcp) return;
      mTcp->setObserver(this);
      connectTransport(*mTcp, target.host, target.port, timeoutSeconds, true);
    });
  }
  const WaitResult result = wait(timeoutSeconds * 1000);
  if (result == kNotified) return true;
  post([this] {
    mKvt.reset();
    mTcp.reset();
  });
  mClient.onRaceDisconnected(ConnectionErrorInfo(result == kTimedOut ? ConnConnectTimeout : ConnConnectionRefused));
  return false;
}

void ChatTransportRace::onConnected(ChatTransport* transport, bool ok) {
  const bool kvt = transport == mKvt.get();
  if (ok) {
    if (kvt) {
      mState.store(kKvt);
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "Kvt Transport connected");
      if (mTcp) {
        mTcp.reset();
        log(LOG_ERROR, LOG_AREA_TRANSPORT, "Destroy TCP Transport");
      }
    } else {
      mState.store(kTcp);
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "Tcp Transport connected");
      if (mKvt) {
        mKvt.reset();
        log(LOG_ERROR, LOG_AREA_TRANSPORT, "Destroy KVT Transport");
      }
    }
    notify();
    mClient.onRaceConnected();
    return;
  }
  if (!kvt && transport != mTcp.get()) return;
  // The failed transport is deleted by a later task, after its callback has returned.
  post([this, kvt] { dropFailed(kvt, ConnLocalDisconnect, true); });
}

void ChatTransportRace::onError(ChatTransport* transport, int) {
  const bool kvt = transport == mKvt.get();
  if (!kvt && transport != mTcp.get()) {
    log(LOG_ERROR, LOG_AREA_TRANSPORT, "ChatClient::onError Receive an unknown error");
    return;
  }
  dropFailed(kvt, ConnStreamClosed, false);
  post([this, kvt] { (kvt ? mKvt : mTcp).reset(); });
}

void ChatTransportRace::dropFailed(bool kvt, ConnectionError codeWithoutWait, bool destroyFirst) {
  if (destroyFirst) (kvt ? mKvt : mTcp).reset();
  if (kvt ? mTcp : mKvt) return;
  if (!cancel()) mClient.onRaceDisconnected(ConnectionErrorInfo(codeWithoutWait));
}

size_t ChatTransportRace::onData(ChatTransport*, const char* data, size_t length) {
  mClient.onRaceData(data, length);
  return length;
}

void ChatTransportRace::send(const std::string& frame) {
  const bool posted = post([this, frame] {
    ChatTransport* transport = mKvt ? mKvt.get() : mTcp.get();
    if (transport == nullptr) {
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "chat transport not connected");
      mClient.onRaceDisconnected(ConnectionErrorInfo(ConnIoError));
      return;
    }
    const int result = transport->sendBuffer(frame);
    if (result == -7) {
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "send buffer too big");
    } else if (result < 0) {
      mClient.onRaceDisconnected(ConnectionErrorInfo(ConnIoError));
    }
  });
  if (!posted) log(LOG_ERROR, LOG_AREA_TRANSPORT, "No event engine found");
}

void ChatTransportRace::destroyTransports(const char* reason) {
  if (mKvt) {
    mKvt.reset();
    log(LOG_ERROR, LOG_AREA_TRANSPORT, std::string(reason) + ": Destroy Kvt Transport");
  }
  if (mTcp) {
    mTcp.reset();
    log(LOG_ERROR, LOG_AREA_TRANSPORT, std::string(reason) + ": Destroy Tcp Transport");
  }
}

void ChatTransportRace::disconnect(const char* reason) {
  post([this, reason] { destroyTransports(reason); });
  cancel();
}

std::string ChatTransportRace::sessionId() const {
  if (mKvt && mKvt->isConnected()) return mKvt->sessionId();
  if (mTcp && mTcp->isConnected()) return mTcp->sessionId();
  return "";
}

std::string ChatTransportRace::domain(const Server& primary, const Server& backup) const {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  const std::string& tcpHost = primary.host.empty() ? backup.host : primary.host;
  switch (mState.load()) {
    case kKvt: return "kvt:" + mKvtHost;
    case kTcp: return "tcp:" + tcpHost;
    default: return "kvt&tcp failed:" + mKvtHost + "/" + tcpHost;
  }
}

int ChatTransportRace::port(const Server& primary, const Server& backup) const {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  if (mState.load() == kKvt) return mKvtPort;
  return primary.host.empty() ? backup.port : primary.port;
}

ChatTransportRace::WaitResult ChatTransportRace::wait(int milliseconds) {
  std::unique_lock<std::mutex> guard(mWaitLock);
  const bool ended = mWaitChanged.wait_for(guard, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                                           [this] { return mWaitOutcome >= 0; });
  mWaiting = false;
  const int outcome = mWaitOutcome;
  mWaitOutcome = -1;
  if (!ended) return kTimedOut;
  return outcome == kCancelled ? kCancelled : kNotified;
}

void ChatTransportRace::notify() {
  std::lock_guard<std::mutex> guard(mWaitLock);
  if (!mWaiting) return;
  mWaitOutcome = kNotified;
  mWaitChanged.notify_all();
}

bool ChatTransportRace::cancel() {
  std::lock_guard<std::mutex> guard(mWaitLock);
  if (!mWaiting || mWaitOutcome >= 0) return false;
  mWaitOutcome = kCancelled;
  mWaitChanged.notify_all();
  return true;
}

}  // namespace tenvik::protocol
