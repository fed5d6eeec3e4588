#pragma once
// The protocol client's chat-transport road: while a kvt server is configured, a kvt and a TCP/TLS
// chat transport made by the network runtime race on its event loop and the first to connect
// carries the connection. Owns both transports (touched only on the loop thread), blocks the
// connecting thread until one wins or the time runs out, and hands the outcome, every received
// byte and every failure to its Client (the protocol client).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ChatTransport.h"
#include "protocol/ConnectionError.h"
#include "protocol/LogHandler.h"
#include "protocol/XQAPClientManagerInterface.h"

namespace tenvik::test {
class ChatTransportRacePeer;
}

namespace tenvik::protocol {

class ChatTransportRace final : public ChatTransportCallback {
 public:
  // What the race reports to; called on the loop thread, except onRaceDisconnected, which the
  // connecting thread also calls when the race ends without a winner.
  class Client {
   public:
    // A transport won: the login frame goes out now.
    virtual void onRaceConnected() = 0;
    // The connection failed or ended with |info|.
    virtual void onRaceDisconnected(const ConnectionErrorInfo& info) = 0;
    // |length| bytes of |data| arrived.
    virtual void onRaceData(const char* data, size_t length) = 0;
    // One log line.
    virtual void onRaceLog(LogLevel level, LogArea area, const std::string& text) = 0;

   protected:
    ~Client() = default;
  };

  // A chat server as the client keeps it.
  struct Server {
    std::string host;
    int port = 0;
    bool tls = false;
  };

  // 0 none connected, 1 the kvt transport, 2 the TCP transport.
  enum State : int { kNone = 0, kKvt = 1, kTcp = 2 };

  explicit ChatTransportRace(Client& client) : mClient(client) {}
  // Shuts the race down (see shutdown).
  ~ChatTransportRace();
  ChatTransportRace(const ChatTransportRace&) = delete;
  ChatTransportRace& operator=(const ChatTransportRace&) = delete;

  // The kvt server |host|:|port|, TLS when |crypto|, certificate name |certificateName|.
  void setKVTServer(const std::string& host, int port, bool crypto, const std::string& certificateName);
  // Forgets the kvt server.
  void clearKVTServer();
  // The network runtime that lends the loop and makes the transports.
  void setApClientManager(std::shared_ptr<XQAPClientManagerInterface> manager);
  // Service settings: the kvt certificate name used when none is given, and the chat domains
  // whose wildcard certificate names (|wildcards|, same order) select the TCP certificate name.
  void setCertificateNames(const std::string& kvtDefault, std::vector<std::string> chatDomains,
                           std::vector<std::string> wildcards);

  // Chat-transport mode: a kvt host is set and the primary port is not 0.
  bool active(int primaryPort) const;
  // Runs the race toward the kvt server and |primary| (else |backup|) for at most |timeoutSeconds|;
  // true when a transport connected.
  bool connectChatTransport(const Server& primary, const Server& backup, int timeoutSeconds);
  // Posts |frame| to the winning transport; failures reach the client as a disconnect.
  void send(const std::string& frame);
  // Destroys both transports on the loop and ends a running connect wait.
  void disconnectChatTransport(const char* reason);
  // Closes the connected transport once the client has found its connection broken (a frame it
  // cannot read, a failed write): the transport is taken out at once, so nothing it still
  // receives reaches the client and the next connect makes a fresh one, and deleted by a later
  // loop task. Does nothing while no transport is connected (a race still running goes on).
  void dropConnected(const char* reason);
  // Ends a running connect wait, deletes the transports on the loop and waits for that, after
  // which no task of this race and no transport callback reaches the client any more. The client
  // calls it first thing in its destructor, while everything the race calls into still stands;
  // later calls do nothing.
  void shutdown();
  // The session id of the connected transport (kvt first), empty when none.
  std::string chatTransportSessionId() const;
  int state() const { return mState.load(); }
  void resetState() { mState.store(kNone); }
  // Text and port of the server in use, as the client reports them.
  std::string domain(const Server& primary, const Server& backup) const;
  int port(const Server& primary, const Server& backup) const;
  // Whether the connected transport talks TLS: the kvt crypto flag, or the TCP target's
  // (|primary|, else |backup|) TLS flag; false when none is connected.
  bool secure(const Server& primary, const Server& backup) const;

  // ChatTransportCallback (loop thread).
  size_t onData(ChatTransport* transport, const char* data, size_t length) override;
  void onConnected(ChatTransport* transport, bool ok) override;
  void onError(ChatTransport* transport, int code) override;

 private:
  friend class tenvik::test::ChatTransportRacePeer;
  enum WaitResult { kNotified = 0, kTimedOut = 1, kCancelled = 2 };

  void log(LogLevel level, LogArea area, const std::string& text) { mClient.onRaceLog(level, area, text); }
  // Queues |task| on the loop; it is dropped there once the race has shut down. False without a loop.
  bool post(std::function<void()> task);
  std::shared_ptr<XQEventEngineInterface> engine() const;
  bool onLoopThread() const { return mLoopThread.load() == std::this_thread::get_id(); }
  void connectTransport(ChatTransport& transport, const std::string& host, int port, int timeout, bool tcp);
  // Takes the failed kvt (|kvt|) or TCP transport out of its place at once, so that a new connect
  // makes a fresh one, and deletes it in a later loop task, once its own callback has returned.
  void retire(bool kvt);
  // With no transport left, ends a running connect wait, or else reports |codeWithoutWait|;
  // nothing when the transports were made for connect |attempt| and it has given up (it told
  // the failure itself).
  void reportIfLast(ConnectionError codeWithoutWait, uint64_t attempt);
  void destroyTransports(const char* reason);
  // Retires whatever transports stand and resets the state (dropConnected's work, on the loop).
  void retireConnected(const char* reason);
  std::string tcpCertificateName(const std::string& host) const;
  // The connect wait of connect |attempt|; a time-out or a cancel gives that attempt up.
  WaitResult wait(int milliseconds, uint64_t attempt);
  // Sets |state| and ends a running connect wait as connected, unless connect |attempt| has
  // given up already: then false and nothing changes. One decision under the wait lock, so a
  // time-out and a transport connecting at the same moment make either a connection or a
  // failure, never both.
  bool claim(int state, uint64_t attempt);
  bool cancel();

  Client& mClient;
  mutable std::mutex mSettingsLock;
  std::string mKvtHost;
  int mKvtPort = 0;
  bool mKvtCrypto = false;
  std::string mKvtCertificate;
  std::string mKvtDefaultCertificate;
  std::vector<std::string> mChatDomains;
  std::vector<std::string> mWildcards;
  std::shared_ptr<XQAPClientManagerInterface> mManager;
  // Loop thread only.
  std::unique_ptr<ChatTransport> mKvt;
  std::unique_ptr<ChatTransport> mTcp;
  std::atomic<int> mState{kNone};
  // Tasks posted to the loop run only while this is set; shutdown resets it on the loop thread,
  // so a task queued behind the shutdown (say by a transport callback) finds it gone and returns.
  std::shared_ptr<void> mAlive = std::make_shared<char>();
  std::atomic<std::thread::id> mLoopThread{};
  std::once_flag mShutdown;

  std::mutex mWaitLock;
  std::condition_variable mWaitChanged;
  bool mWaiting = false;
  int mWaitOutcome = -1;
  uint64_t mAttempts = 0;       // connects begun
  uint64_t mGivenUpAttempt = 0;  // the last connect whose wait ended unconnected
  // Loop thread only: the connect the standing transports were made for.
  uint64_t mTransportAttempt = 0;
};

}  // namespace tenvik::protocol
