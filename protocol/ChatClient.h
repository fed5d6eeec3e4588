#pragma once
// The protocol client of one logged-in user: keeps the chat connection (its own blocking TCP/TLS
// connection, primary server then backup, or, while a kvt server is set, the chat-transport race
// on the network runtime's loop), logs in with the login record (password or token,
// with the session-key negotiation), turns every failure into a ConnectionErrorInfo for its
// connection listeners, sends metas (tracked by meta id), pulls the server's queues page by
// page and routes every download by namespace to the handlers the session and managers register.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/XQSet.h"
#include "protocol/ChatHandler.h"
#include "protocol/ChatTransportRace.h"
#include "protocol/CommandHandler.h"
#include "protocol/CompressionBase.h"
#include "protocol/ConnectionBase.h"
#include "protocol/ConnectionDataHandler.h"
#include "protocol/ConnectionListener.h"
#include "protocol/CryptoHandler.h"
#include "protocol/EncryptType.h"
#include "protocol/EncryptionKeySource.h"
#include "protocol/JID.h"
#include "protocol/LogSink.h"
#include "protocol/MUCMeta.h"
#include "protocol/Message.h"
#include "protocol/MessageSizeCollector.h"
#include "protocol/Meta.h"
#include "protocol/MucEventHandler.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "protocol/Parser.h"
#include "protocol/PresenceEventHandler.h"
#include "protocol/Provision.h"
#include "protocol/ReactionHandler.h"
#include "protocol/RosterEventHandler.h"
#include "protocol/RosterMeta.h"
#include "protocol/RosterOperation.h"
#include "protocol/Statistics.h"
#include "protocol/SyncTrackHandler.h"
#include "protocol/ThreadHandler.h"
#include "protocol/util/Mutex.h"

namespace tenvik::test {
class ChatClientPeer;
}

namespace tenvik::protocol {

class MUC;
class Plexo;
class Status;

// Registered with registerCallHandler; the client calls none of its operations.
class CallEventHandler {
 public:
  virtual ~CallEventHandler() = default;
};

class ChatClient : public ConnectionDataHandler, public CommandHandler, private ChatTransportRace::Client {
 public:
  // The answer to one tracked send.
  struct TrackStruct {
    SyncTrackHandler* handler = nullptr;
    int tag = -1;
    bool eraseOnAnswer = true;
  };

  // A queue asked for again with key 0 within this many seconds is not pulled twice.
  static constexpr int kSyncThrottleSeconds = 20;

  ChatClient();
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;
  ~ChatClient() override;

  // --- Login data and servers (set before connect). ---

  // The own `jid` and the login `token`.
  void setJid(const JID& jid, const std::string& token);
  // The own `jid` and the login `password`.
  void setPassword(const JID& jid, const std::string& password);
  // The own `jid`, the login `token` and the numbers `cid` and `vid` sent with it.
  void setTokenWithCidVid(const JID& jid, const std::string& token, int cid, int vid);
  void setVid(int vid);
  void setCid(int cid);
  // The client resource `resource` of the own JID.
  void setResouce(const std::string& resource);
  // The primary server `host`:`port` (-1: default port), over TLS when `tls`.
  void setServer(const std::string& host, int port, bool tls);
  // The backup server `host`:`port`, over TLS when `tls`.
  void setBackupServer(const std::string& host, int port, bool tls);
  // The kvt server `host`:`port`, TLS when `crypto`, certificate name `certificateName`; with a
  // non-empty host (and a primary port not 0) connections take the chat-transport race.
  void setKVTServer(const std::string& host, int port, bool crypto, const std::string& certificateName);
  // The network runtime `manager` that lends the chat-transport race its loop and transports.
  void setApClientManager(std::shared_ptr<XQAPClientManagerInterface> manager);
  // Service settings of the chat-transport race: the kvt certificate name `kvtDefault` used when
  // none is set, and the chat domains `chatDomains` whose wildcard certificate names
  // (`wildcards`, same order) the TCP transport verifies for hosts in them.
  void setCertificateNames(const std::string& kvtDefault, std::vector<std::string> chatDomains,
                           std::vector<std::string> wildcards) {
    race_.setCertificateNames(kvtDefault, std::move(chatDomains), std::move(wildcards));
  }
  void setDeviceID(unsigned deviceId) { deviceId_ = deviceId; }
  // The payload cipher `handler` (not owned) used for the session key and every frame.
  void setCryptoHandler(CryptoHandler* handler) { crypto_ = handler; }
  // The source `source` (not owned; null: none) of the server's key when a login answer without
  // TLS asks for a new one; without a source such a login fails.
  void setEncryptionKeySource(EncryptionKeySource* source) { keySource_ = source; }
  // The collector `collector` (not owned; null: none) told the frame size of every tracked send,
  // before the frame is written.
  void setMessageSizeCollector(MessageSizeCollector* collector) { sizeCollector_ = collector; }
  // The server's RSA public key `key` (PEM) that wraps the session key.
  void setEncryptPublicKey(const std::string& key);
  std::string getEncryptPublicKey() const;
  // Any non-zero `type` selects AES-GCM payload encryption; 0 none.
  void setEncryptType(EncryptType type);
  EncryptType getEncryptType() const { return static_cast<EncryptType>(encryptType_.load()); }
  // Trust anchors `pem` added to the system's for TLS servers (the listeners still judge).
  void setTrustedCertificates(const std::string& pem);
  // The reason texts `reasons` of a PERMISSION_DENIED login answer that name the application's
  // user-count limits (service configuration).
  void setUserLimitReasons(std::vector<std::string> reasons);
  // Changes the login record under its lock: a logout or login may run while the connection's
  // thread builds a login frame from it.
  void updateProvision(const std::function<void(Provision&)>& change);
  // The resource the server gave this device (a copy taken under the record's lock).
  std::string provisionResource() const;
  // The host and port of the last connect attempt.
  std::string getDomain() const;
  int getPort() const;
  // Whether the chat server in use takes TLS: the flag of the server the last connection went to
  // (primary or backup), or in the chat-transport race the flag of the TCP server it dials.
  bool chatServerTls() const;
  // Forgets token, password, the record's credentials, vid, cid and the kvt server.
  void cleanLoginInfo();
  JID jid() const;

  // --- Connection. ---

  // Connects within `timeoutSeconds` per server and sends the login frame; with
  // `receiveAfterConnect` then runs the receive loop on this thread until the connection ends.
  // True when connected (the login answer arrives later through the listeners).
  bool connect(bool receiveAfterConnect, int timeoutSeconds);
  // Ends the connection; listeners hear `info` unless its code is ConnLocalDisconnect.
  void disconnect(const ConnectionErrorInfo& info);
  // Runs one receive step of at most `timeoutMicros`; a ConnectionError code.
  int recv(int timeoutMicros);
  // Writes the encoded `frame`; the connection's result (true when written).
  int sendBuffer(const std::string& frame);
  // Whether the connection is up (the login may still be pending).
  bool isConnected() const;
  // Whether connections take the chat-transport race (a kvt server is set and the primary port
  // is not 0).
  bool usesChatTransports() const { return raceActive(); }
  // Whether the server accepted this connection's login.
  bool isProvisioned() const { return provisioned_.load(); }
  LogSink& logSink() { return logSink_; }

  void registerConnectionListener(ConnectionListener* listener);
  void removeConnectionListener(ConnectionListener* listener);
  void registerChatHandler(ChatHandler* handler);
  void removeChatHandler(ChatHandler* handler);
  void registerRosterHandler(RosterEventHandler* handler);
  void removeRosterHandler(RosterEventHandler* handler);
  void registerMucHandler(MucEventHandler* handler);
  void removeMucHandler(MucEventHandler* handler);
  void registerThreadHandler(ThreadHandler* handler);
  void removeThreadHandler(ThreadHandler* handler);
  void registerReactionHandler(ReactionHandler* handler);
  void removeReactionHandler(ReactionHandler* handler);
  void registerCallHandler(CallEventHandler* handler);
  void removeCallHandler(CallEventHandler* handler);
  void registerMultiDevicesHandler(MultiDevicesEventHandler* handler);
  void removeMultiDevicesHandler(MultiDevicesEventHandler* handler);
  void addPresenceEventHandler(PresenceEventHandler* handler);
  void removePresenceEventHandler(PresenceEventHandler* handler);
  // Routes the own operations' echoes of `muc`'s room to it, replacing an earlier one.
  void registerMUC(MUC* muc);
  void removeMUC(MUC* muc);
  // Forgets every tracked send answered to `handler`.
  void removeSyncHandler(SyncTrackHandler* handler);

  // --- Sending. ---

  // Sends `meta`; its answer goes to `handler` (may be null: untracked) with `tag`, and the
  // tracking ends after the first answer when `eraseOnAnswer`.
  void send(Meta& meta, SyncTrackHandler* handler, int tag, bool eraseOnAnswer);
  // Asks for the history of `meta`'s receiver from `key` (and `lastFullRoamKey`), `pullNumber`
  // metas in the direction `isPositive`; tracked as the other send.
  void send(Meta& meta, uint64_t key, uint64_t lastFullRoamKey, SyncTrackHandler* handler,
            int64_t pullNumber, bool isPositive, int tag, bool eraseOnAnswer);
  // Sends the ping (an empty unread request); the answer ends in onPong.
  void sendPing();
  // Sends an untracked QUERY meta carrying `payload`.
  void sendQueryWithPayload(const std::string& payload);
  // Sends the roster operation `op` on `jids` with `reason` and `biDirection`, tracked to
  // `handler` with `tag` and `eraseOnAnswer`.
  void rosterOp(const std::vector<JID>& jids, RosterOperation op, const std::string& reason,
                SyncTrackHandler* handler, int tag, bool biDirection, bool eraseOnAnswer);
  // Pulls `queue` from `key` (0: from the start); a key-0 pull of a queue under way within
  // kSyncThrottleSeconds is held back and made once that pull's last download has arrived, so
  // what the server queued meanwhile is not left waiting for the next notice.
  void syncQueue(const JID& queue, uint64_t key);
  void sendPull(const JID& queue, uint64_t key);
  // Called by a chat handler while a queue's download is handed to it, when it could not keep
  // what the download brought (its store refused it): the download is not confirmed to the
  // server. The frames held back during the download are dropped, the connection ends before
  // another frame goes out (the server keeps what no frame confirmed) and no queue is pulled
  // until resumePulls. Outside a download it only holds the pulls.
  void withholdDownload();
  // Ends the hold of withholdDownload: pulls every queue asked for meanwhile when logged in (a
  // later login's unread answer lists them anyway).
  void resumePulls();
  void updateInteractTime();
  // Whether more than `seconds` passed since the last interaction.
  bool hasFreeForSeconds(int seconds) const;

  // --- ConnectionDataHandler (the blocking connection). ---
  void handleReceivedData(const ConnectionBase* connection, const std::string& bytes) override;
  void handleConnect(const ConnectionBase* connection) override;
  void handleDisconnect(const ConnectionBase* connection, const ConnectionErrorInfo& info) override;
  bool handleVerifyServerCert(const std::vector<std::string>& chain) override;

  // --- CommandHandler (the frame parser). ---
  void handleSync(const SyncDL& download) override;
  void handleUnread(const UnreadDL& answer) override;
  void handleNotice(const Notice& notice) override;
  void handleProvision(const Provision& answer) override;
  void handleParseFailure(ConnectionError error) override;
  void handleDebugString(const std::string& text) override;

 private:
  friend class tenvik::test::ChatClientPeer;

  // The payload compressor every client starts with: zlib.
  static std::unique_ptr<CompressionBase> getDefaultCompression();

  void log(LogLevel level, LogArea area, const std::string& text) const {
    logSink_.log(level, area, text);
  }
  // ChatTransportRace::Client (the chat-transport road).
  void onRaceConnected() override;
  void onRaceDisconnected(const ConnectionErrorInfo& info) override;
  void onRaceData(const char* data, size_t length) override;
  void onRaceLog(LogLevel level, LogArea area, const std::string& text) override;
  // Whether connections take the chat-transport race.
  bool raceActive() const { return race_.active(primaryServer().port); }
  // Copies of the servers, taken under the server lock: a session may set them while another
  // thread connects or receives.
  ChatTransportRace::Server primaryServer() const;
  ChatTransportRace::Server backupServer() const;
  // Whether the connection in use is TLS.
  bool activeTls() const;
  // Encodes and writes the login frame.
  void sendLogin();
  // Encodes `frame` (already carrying its record) with the current encryption type, logging
  // `payloadText` at `level`; returns the frame bytes.
  std::string encodeFrame(Plexo& frame, const std::string& payloadText, LogLevel level);
  // Encodes `frame` as encodeFrame does and writes it.
  void sendFrame(Plexo& frame, const std::string& payloadText, LogLevel level);
  // Writes the encoded `frame` to the connection in use.
  int writeFrame(const std::string& frame);
  // Begins and ends the hand-over of a queue's download to the handlers: meanwhile every frame
  // is held back; the end writes them in order, or drops them when a handler withheld the
  // download, and returns whether it did. A withheld download ended |untilDisconnect| keeps
  // holding (and dropping) frames until the connection ends.
  void openDownload();
  bool closeDownload(bool untilDisconnect = false);
  void sendUnreadRequest(LogLevel level);
  // Hands the renewed token of the login answer's `json` on: as it stands under TLS, else only
  // the news that one came (the answer is unauthenticated, so its token is not used).
  void handleAuthToken(const std::string& json);
  // An encryption negotiation answer `answer` that asks for payload encryption (`encrypt`) or
  // none: retries the login with the new settings while retries last.
  void renegotiate(const Provision& answer, bool encrypt);
  // The key for a login answer `answerKey` on a connection without TLS: the key in use when
  // they agree, else the key source's; empty when neither gives one.
  std::string authenticatedKeyFor(const std::string& answerKey);
  void notifyOnRedirect(const Status& status);
  void notifyConnectionListeners(const std::function<void(ConnectionListener*)>& call);
  // Calls `call` for every connection listener until one returns true; whether one did.
  bool callConnectionListeners(const std::function<bool(ConnectionListener*)>& call);
  void notifySyncHandler(const SyncDL& download);
  void deliverBatch(std::vector<Message*>& batch);
  void handleStatistic(const Statistics& statistics);
  void notifyRosterEvent(const RosterMeta& meta);
  void notifyMucEvent(const MUCMeta& meta);
  void handleNotifyPayload(const std::string& payload);
  std::string parserNotifyData(const std::string& payload) const;
  bool shouldUpdateInteractTime(const std::vector<Message*>& batch) const;
  void clearUnreadQueues();
  // Feeds received bytes to the parser, noting this thread as the feeding one meanwhile.
  void feedParser(const std::string& bytes);

  std::unique_ptr<ConnectionBase> connection_;
  std::unique_ptr<CompressionBase> compression_;
  // Reset by a disconnect from any thread while the receiving thread counts login retries down.
  std::atomic<int> loginRetry_{3};
  std::string publicKey_;
  std::atomic<int> encryptType_{ENCRYPT_NONE};
  CryptoHandler* crypto_ = nullptr;
  EncryptionKeySource* keySource_ = nullptr;
  std::atomic<MessageSizeCollector*> sizeCollector_{nullptr};
  // The session sets the credentials from its own threads while a connect may be reading them.
  mutable std::mutex credentialsLock_;  // guards jid_, token_, password_, vid_ and cid_
  JID jid_;
  std::string token_;
  std::string password_;
  mutable std::mutex serverLock_;  // guards the six server fields below
  std::string serverHost_;
  int serverPort_ = -1;
  bool serverTls_ = false;
  std::string backupHost_;
  int backupPort_ = 0;
  bool backupTls_ = false;
  mutable LogSink logSink_;
  bool receiveAfterConnect_ = false;
  std::atomic<bool> provisioned_{false};
  unsigned deviceId_ = 0;
  // Written by the session's threads (login data, logout) while the connection's thread completes
  // and serialises it: every change and every serialisation holds this lock. Nothing else is
  // taken or called while it is held.
  mutable std::mutex provisionLock_;
  Provision provision_;
  // The compression the server chose at login: set on the receiving thread, read by every sender.
  std::atomic<Provision::CompressType> compressType_{Provision::COMPRESS_NONE};
  Parser parser_;
  // The thread feeding parser_ while a feed runs (none otherwise): a disconnect from a handler on
  // that thread drops the frames read behind the one being handled.
  std::atomic<std::thread::id> feedingThread_{};
  std::vector<std::string> userLimitReasons_;
  mutable util::Mutex keyLock_;

  util::Mutex handlerLock_;
  // The connection listeners are called under no lock of this client: a listener may end the
  // connection from its callback (which takes the connection's state lock), while a connect or a
  // receive step holds that lock and reports here from another thread. listenersLock_ guards the
  // list and the calls in flight (numbered, with their thread), and is never held over a call; a
  // removal waits for the calls that other threads started before it.
  std::mutex listenersLock_;
  std::condition_variable listenersIdle_;
  std::vector<ConnectionListener*> connectionListeners_;
  std::vector<std::pair<uint64_t, std::thread::id>> listenerCalls_;
  uint64_t nextListenerCall_ = 0;
  std::vector<ChatHandler*> chatHandlers_;
  std::vector<RosterEventHandler*> rosterHandlers_;
  std::vector<MucEventHandler*> mucHandlers_;
  std::vector<ThreadHandler*> threadHandlers_;
  std::vector<ReactionHandler*> reactionHandlers_;
  util::Mutex callLock_;
  std::vector<CallEventHandler*> callHandlers_;
  util::Mutex multiDeviceLock_;
  std::vector<MultiDevicesEventHandler*> multiDeviceHandlers_;
  XQSet<PresenceEventHandler*> presenceHandlers_;
  util::Mutex mucLock_;
  std::map<std::string, MUC*> mucs_;
  util::Mutex trackLock_;
  std::map<uint64_t, TrackStruct> trackMap_;
  util::Mutex queueLock_;
  std::map<std::string, int64_t> unreadQueues_;
  // Queues whose key-0 pull was held back while their pull was under way.
  std::set<std::string> heldPulls_;
  // Set by withholdDownload until resumePulls, across connections; the queues asked for
  // meanwhile, by bare text. Guarded by queueLock_.
  bool pullsHeld_ = false;
  std::map<std::string, JID> waitingQueues_;
  // A frame the server reads after it sent a download confirms the download: none leaves while
  // the handlers are still keeping what it brought. Guarded by downloadLock_.
  util::Mutex downloadLock_;
  bool downloadOpen_ = false;
  bool downloadWithheld_ = false;
  // A withheld download was handed over in full: frames stay held until the connection ends.
  bool withheldUntilDisconnect_ = false;
  std::vector<std::string> heldFrames_;
  mutable util::Mutex interactLock_;
  int64_t lastInteractTime_ = 0;
  int vid_ = 0;
  int cid_ = 0;
  // 0 not started, 1 started, 2 finished; per connection.
  std::atomic<int> offlineSyncState_{0};
  // Last: destroyed first, so no transport callback reaches a half-destroyed client.
  ChatTransportRace race_{*this};
};

}  // namespace tenvik::protocol
