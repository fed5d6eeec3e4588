/*
 * Runs one connect as a race: the calling thread copies the settings, posts the creation of a kvt
 * and a TCP transport to the event loop, then blocks on a condition variable. Transport callbacks
 * on the loop claim the win or retire the failed side, and a wait that ends without a winner marks
 * its attempt as given up, so later callbacks of that attempt stay silent. Settings and wait state
 * each have their own lock, while the transports are handled by posted tasks and callbacks. The
 * settings and the runtime must be in place before a connect.
 */
#include "protocol/ChatTransportRace.h"

#include <chrono>
#include <future>

#include "foundation/XQUtil.h"

namespace tenvik::protocol {

ChatTransportRace::~ChatTransportRace() { shutdown(); }

void ChatTransportRace::shutdown() {
  std::call_once(mShutdown, [this] {
    // Wakes a connecting thread first, so that it need not sit out its time limit.
    cancel();
    auto destroy = [this] {
      // Goes before the transports, so whatever their destruction or a late callback still posts
      // finds the race gone and is dropped.
      mAlive.reset();
      mKvt.reset();
      mTcp.reset();
    };
    const std::shared_ptr<XQEventEngineInterface> loop = engine();
    // On the loop thread the work is done in place: waiting here for a task queued behind the
    // current one would never end.
    if (!loop || onLoopThread()) {
      destroy();
      return;
    }
    // Tasks run in order, so every task queued before this one has run when it has. A loop that
    // has stopped drops the task unrun, which breaks the promise: nothing runs there any more.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    loop->addTask([destroy, done] {
      destroy();
      done->set_value();
    });
    finished.wait();
  });
}

// A running connect keeps the values it copied at its start, so a change made meanwhile counts
// from the next connect on.
void ChatTransportRace::setKVTServer(const std::string& host, int port, bool crypto,
                                     const std::string& certificateName) {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  mKvtHost = host;
  mKvtPort = port;
  mKvtCrypto = crypto;
  mKvtCertificate = certificateName;
}

// The empty host is what turns active() false; a transport already standing is not touched.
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

std::shared_ptr<XQEventEngineInterface> ChatTransportRace::engine() const {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  return mManager ? mManager->getEventEngine() : nullptr;
}

// A true result means only that the task was queued. The weak reference lets a waiting task notice
// the shutdown without prolonging the race's life.
bool ChatTransportRace::post(std::function<void()> task) {
  const std::shared_ptr<XQEventEngineInterface> loop = engine();
  if (!loop) return false;
  loop->addTask([this, alive = std::weak_ptr<void>(mAlive), task = std::move(task)] {
    if (alive.expired()) return;
    // Stored before the task runs, so that onLoopThread() already answers true inside it.
    mLoopThread.store(std::this_thread::get_id());
    task();
  });
  return true;
}

std::string ChatTransportRace::tcpCertificateName(const std::string& host) const {
  std::string name;
  // The last match wins, and a domain without a partner in the other list is passed over. With
  // domains "im" and "im.eu", host "s1.im.eu" matches both and takes the second wildcard name.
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
  // Only the first address found is tried. With none, no callback follows from here, so the wait
  // ends through the other transport, a cancel or the time limit.
  const std::vector<std::string> addresses = XQUtil::parseDns(host);
  if (addresses.empty()) {
    if (tcp) log(LOG_ERROR, LOG_AREA_TRANSPORT, "parse tcp server domain to ip error");
    return;
  }
  transport.connect(addresses.front(), port, timeout, "");
}

// Must not be called on the loop thread: it blocks until tasks queued there have made progress. A
// state still set from an earlier connection returns true at once, so the state has to be reset
// before a reconnect.
bool ChatTransportRace::connectChatTransport(const Server& primary, const Server& backup, int timeoutSeconds) {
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
  uint64_t attempt = 0;
  {
    std::lock_guard<std::mutex> guard(mWaitLock);
    // Opened before anything is posted, so a transport that connects before wait() is entered
    // still leaves its outcome to be found. Attempts count from 1, so the initial given-up value 0
    // matches none of them.
    mWaiting = true;
    mWaitOutcome = -1;
    attempt = ++mAttempts;
  }
  post([this, manager, kvtHost, kvtPort, kvtCrypto, kvtCertificate, timeoutSeconds, attempt] {
    // Set on the loop together with the transports it describes, because the callbacks read it
    // there to tell which connect they belong to.
    mTransportAttempt = attempt;
    if (!mKvt) mKvt.reset(manager->createKVTTransport(kvtCrypto, kvtCertificate));
    if (!mKvt) return;
    // The observer goes in before the connect starts, so an immediate result is not lost.
    mKvt->setObserver(this);
    connectTransport(*mKvt, kvtHost, kvtPort, timeoutSeconds, false);
  });
  Server target = primary;
  if (primary.host.empty() || primary.port == 0) {
    log(LOG_ERROR, LOG_AREA_TRANSPORT, "ChatClient::connect server empty,use backup server");
    target = backup;
  }
  // When neither server has both a host and a port, the kvt transport runs alone.
  if (!target.host.empty() && target.port != 0) {
    post([this, manager, target, timeoutSeconds, attempt] {
      mTransportAttempt = attempt;
      if (!mTcp) mTcp.reset(manager->createTcpTransport(target.tls, tcpCertificateName(target.host)));
      if (!mTcp) return;
      mTcp->setObserver(this);
      connectTransport(*mTcp, target.host, target.port, timeoutSeconds, true);
    });
  }
  const WaitResult result = wait(timeoutSeconds * 1000, attempt);
  if (result == kNotified) return true;
  // The attempt is already given up here, so a transport connecting before this task runs is
  // refused by claim() and cannot contradict the failure told below.
  post([this] {
    mKvt.reset();
    mTcp.reset();
  });
  mClient.onRaceDisconnected(ConnectionErrorInfo(result == kTimedOut ? ConnConnectTimeout : ConnConnectionRefused));
  return false;
}

void ChatTransportRace::onConnected(ChatTransport* transport, bool ok) {
  mLoopThread.store(std::this_thread::get_id());
  const bool kvt = transport == mKvt.get();
  if (ok) {
    log(LOG_ERROR, LOG_AREA_TRANSPORT, kvt ? "Kvt Transport connected" : "Tcp Transport connected");
    if (!claim(kvt ? kKvt : kTcp, mTransportAttempt)) {
      // Its connect timed out or was cancelled meanwhile and has told the failure: the
      // transport goes, and nothing is told of it.
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "connected after its connect ended: dropped");
      retire(kvt);
      return;
    }
    // The loser can be deleted on the spot, since the running callback belongs to the winner. It
    // must be gone before the client is told: send() prefers the kvt transport whenever one
    // stands, so a login frame after a TCP win would otherwise go to the wrong one.
    if (kvt && mTcp) {
      mTcp.reset();
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "Destroy TCP Transport");
    } else if (!kvt && mKvt) {
      mKvt.reset();
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "Destroy KVT Transport");
    }
    mClient.onRaceConnected();
    return;
  }
  if (!kvt && transport != mTcp.get()) return;
  if (mState.load() == (kvt ? kKvt : kTcp)) {
    // The transport carrying the connection failed after it was up (a TLS fatal alert after the
    // handshake): the connection is lost, as when the transport reports an error.
    retire(kvt);
    reportIfLast(ConnStreamClosed, mTransportAttempt);
    return;
  }
  retire(kvt);
  // Posted rather than called, so that a TCP creation task already queued runs first. A kvt
  // transport failing at once then finds the TCP one standing and the race goes on.
  post([this, attempt = mTransportAttempt] { reportIfLast(ConnLocalDisconnect, attempt); });
}

void ChatTransportRace::onError(ChatTransport* transport, int) {
  mLoopThread.store(std::this_thread::get_id());
  const bool kvt = transport == mKvt.get();
  if (!kvt && transport != mTcp.get()) {
    log(LOG_ERROR, LOG_AREA_TRANSPORT, "ChatClient::onError Receive an unknown error");
    return;
  }
  retire(kvt);
  reportIfLast(ConnStreamClosed, mTransportAttempt);
}

void ChatTransportRace::retire(bool kvt) {
  // Moving the pointer out empties its place immediately. It becomes a shared pointer because a
  // std::function needs captures that can be copied.
  std::shared_ptr<ChatTransport> failed(std::move(kvt ? mKvt : mTcp));
  if (!failed) return;
  // Cuts off callbacks between now and the deletion.
  failed->setObserver(nullptr);
  post([failed]() mutable { failed.reset(); });
}

// If both transports fail during a connect, the first failure finds the other standing and says
// nothing; the second cancels the wait, and the connecting thread reports ConnConnectionRefused.
// If the connection had been up, no wait is left to cancel and |codeWithoutWait| goes to the
// client from here.
void ChatTransportRace::reportIfLast(ConnectionError codeWithoutWait, uint64_t attempt) {
  if (mKvt || mTcp) return;
  {
    std::lock_guard<std::mutex> guard(mWaitLock);
    if (attempt == mGivenUpAttempt) return;
  }
  if (!cancel()) mClient.onRaceDisconnected(ConnectionErrorInfo(codeWithoutWait));
}

size_t ChatTransportRace::onData(ChatTransport*, const char* data, size_t length) {
  // Lets dropConnected(), when the client calls it while reading this data, retire the transport
  // at once instead of queuing that.
  mLoopThread.store(std::this_thread::get_id());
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
    // This result is only logged: the connection stays and the client gets no disconnect. Other
    // negative results retire a connected transport before the client hears of it.
    if (result == -7) {
      log(LOG_ERROR, LOG_AREA_TRANSPORT, "send buffer too big");
    } else if (result < 0) {
      // A connected transport that cannot take a frame is closed; one still racing is left to
      // finish its connect (the race goes on).
      dropConnected("Send failure");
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

// |reason| is kept as a bare pointer until the task runs, so it must outlive the call, as a string
// literal does. The destruction is queued before the wait is ended, hence ahead of anything the
// woken thread posts.
void ChatTransportRace::disconnectChatTransport(const char* reason) {
  post([this, reason] { destroyTransports(reason); });
  cancel();
}

void ChatTransportRace::dropConnected(const char* reason) {
  if (mState.load() == kNone) return;
  if (onLoopThread()) {
    retireConnected(reason);
  } else {
    // Queued ahead of what a later connect queues, so it retires this connection's transports
    // even once the client has reset the state.
    post([this, reason] { retireConnected(reason); });
  }
}

void ChatTransportRace::retireConnected(const char* reason) {
  // Logged before retiring, which empties both pointers.
  if (mKvt) log(LOG_ERROR, LOG_AREA_TRANSPORT, std::string(reason) + ": Destroy Kvt Transport");
  if (mTcp) log(LOG_ERROR, LOG_AREA_TRANSPORT, std::string(reason) + ": Destroy Tcp Transport");
  retire(true);
  retire(false);
  mState.store(kNone);
}

std::string ChatTransportRace::chatTransportSessionId() const {
  if (mKvt && mKvt->isConnected()) return mKvt->sessionId();
  if (mTcp && mTcp->isConnected()) return mTcp->sessionId();
  return "";
}

std::string ChatTransportRace::domain(const Server& primary, const Server& backup) const {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  const std::string& tcpHost = primary.host.empty() ? backup.host : primary.host;
  // With no connection, kvt host "k1", an empty primary host and backup "b1", the text is "kvt&tcp
  // failed:k1/b1".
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

bool ChatTransportRace::secure(const Server& primary, const Server& backup) const {
  std::lock_guard<std::mutex> guard(mSettingsLock);
  switch (mState.load()) {
    case kKvt: return mKvtCrypto;
    // The same test by which the connect picked its TCP target, so the flag belongs to the server
    // actually used.
    case kTcp: return primary.host.empty() || primary.port == 0 ? backup.tls : primary.tls;
    default: return false;
  }
}

ChatTransportRace::WaitResult ChatTransportRace::wait(int milliseconds, uint64_t attempt) {
  std::unique_lock<std::mutex> guard(mWaitLock);
  // The predicate ignores spurious wake-ups and is checked once more at the limit, so an outcome
  // set just in time still counts. A zero or negative time only looks at what is already there.
  const bool ended = mWaitChanged.wait_for(guard, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                                           [this] { return mWaitOutcome >= 0; });
  mWaiting = false;
  const int outcome = mWaitOutcome;
  mWaitOutcome = -1;
  const WaitResult result = !ended ? kTimedOut : outcome == kCancelled ? kCancelled : kNotified;
  // Done under the lock claim() takes. If attempt 4 times out, a late claim for 4 is refused,
  // while attempt 5 can still win.
  if (result != kNotified) mGivenUpAttempt = attempt;
  return result;
}

bool ChatTransportRace::claim(int state, uint64_t attempt) {
  std::lock_guard<std::mutex> guard(mWaitLock);
  if (attempt == mGivenUpAttempt) return false;
  mState.store(state);
  if (mWaiting) {
    mWaitOutcome = kNotified;
    mWaitChanged.notify_all();
  }
  return true;
}

bool ChatTransportRace::cancel() {
  std::lock_guard<std::mutex> guard(mWaitLock);
  // An outcome already set stands, even if the waiting thread has not woken yet. False tells
  // reportIfLast() that no connecting thread will report the failure, so it must do so itself.
  if (!mWaiting || mWaitOutcome >= 0) return false;
  mWaitOutcome = kCancelled;
  mWaitChanged.notify_all();
  return true;
}

}  // namespace tenvik::protocol
