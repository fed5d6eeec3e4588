/*
 * Runs one chat session over either the chat-transport race or a TCP connection, chosen by
 * raceActive() at each step. A new connection sends a login; its OK answer marks the session
 * provisioned_ and asks for the unread queues, which handleUnread, handleNotice and handleSync
 * turn into pulls until the queues are drained. Received bytes go through the parser, and what it
 * decodes is handed to the registered handlers. Outgoing frames pass sendBuffer, which keeps them
 * back while a download is being handled. Credentials, login record, queues, held frames and
 * listeners each have their own lock.
 */
#include "protocol/ChatClient.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/XQConstants.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/CompressionZlib.h"
#include "protocol/ConnectionFactory.h"
#include "protocol/ConnectionTCPBase.h"
#include "protocol/MUC.h"
#include "protocol/Plexo.h"
#include "protocol/Statistics.h"
#include "protocol/SyncUL.h"
#include "protocol/UnreadUL.h"
#include "protocol/util/NumberText.h"

namespace tenvik::protocol {
namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Why a login without TLS ends when its answer asks for another key, or for none.
constexpr const char* kUnconfirmedKeyText =
    "the server asks for an encryption key that no authenticated channel confirms";
constexpr const char* kPlainLoginRequestText = "a login answer without TLS asks to turn payload encryption off";

// The debug text of an upload for its SEND line. A long upload (a large message) is told by its
// size: its text would copy the payload several times over for one log line.
std::string chatClientUploadText(SyncUL& upload) {
  // ByteSizeLong counts the serialised size without building the bytes. An upload of exactly
  // kLongRecordBytes is still written out in full; one byte more gives just its size in brackets.
  const size_t bytes = upload.pb().ByteSizeLong();
  return bytes > Parser::kLongRecordBytes ? "(" + std::to_string(bytes) + " bytes)" : upload.toString();
}

// Null is ignored. Duplicates are not looked for, so a handler added twice is called twice in each
// round.
template <typename T>
void addHandler(util::Mutex& lock, std::vector<T*>& list, T* handler) {
  if (!handler) return;
  std::lock_guard guard(lock);
  list.push_back(handler);
}

// Takes out every entry of |handler|, so one removal undoes repeated registrations. forEach holds
// the same lock during its calls: a removal from another thread returns after a round under way
// has ended.
template <typename T>
void removeHandler(util::Mutex& lock, std::vector<T*>& list, T* handler) {
  if (!handler) return;
  std::lock_guard guard(lock);
  list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

// Calls `call` for every element of `list`; the list may change from inside a call on this
// thread, so it walks a copy.
template <typename T, typename F>
void forEach(util::Mutex& lock, const std::vector<T*>& list, F&& call) {
  // The lock stays held across the calls, not just for the copy, so a slow handler delays
  // registrations and removals from other threads. A handler added during the round is first
  // called in the next one.
  std::lock_guard guard(lock);
  const std::vector<T*> snapshot = list;
  for (T* handler : snapshot) call(handler);
}

std::string compactJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// "data"."resource" of a notify payload; empty when absent.
std::string dataResource(const rapidjson::Document& document) {
  // FindMember needs an object; handleNotifyPayload has checked that before it passes its document
  // here.
  auto data = document.FindMember("data");
  if (data == document.MemberEnd() || !data->value.IsObject()) return {};
  return tenvik::XQJsonReader::stringMember(data->value, "resource").value_or(std::string());
}

}  // namespace

// The TCP connection is created even when the race carries the traffic: handleDisconnect calls
// into it on both roads, so connection_ has to stay set until the destructor resets it.
ChatClient::ChatClient()
    : connection_(ConnectionFactory::getConnection(CONNECTION_TCP)),
      compression_(getDefaultCompression()),
      parser_(this, logSink_) {
  connection_->setHandler(this);
  connection_->setLogInstance(&logSink_);
}

ChatClient::~ChatClient() {
  // The chat transports and the connection go first, while every member they call into still
  // stands: no loop task, transport callback or receive step may reach a half-destroyed client.
  race_.shutdown();
  connection_->disconnect();
  connection_->cleanup();
  connection_.reset();
}

std::unique_ptr<CompressionBase> ChatClient::getDefaultCompression() {
  return std::make_unique<CompressionZlib>();
}

// --- Setters. ---

JID ChatClient::jid() const {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  return jid_;
}

// Leaves the password alone, as setPassword leaves the token, so both can be set at once;
// handleConnect then puts both into the login record.
void ChatClient::setJid(const JID& jid, const std::string& token) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  jid_ = jid;
  token_ = token;
}

void ChatClient::setPassword(const JID& jid, const std::string& password) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  jid_ = jid;
  password_ = password;
}

// |cid| and |vid| go into the login's token text together, and just when both are non-zero; with
// one of them 0, handleConnect sends the token alone.
void ChatClient::setTokenWithCidVid(const JID& jid, const std::string& token, int cid, int vid) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  jid_ = jid;
  token_ = token;
  cid_ = cid;
  vid_ = vid;
}

void ChatClient::setVid(int vid) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  vid_ = vid;
}

void ChatClient::setCid(int cid) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  cid_ = cid;
}

void ChatClient::setResouce(const std::string& resource) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  jid_.setClientResource(resource);
}

// Host, port and TLS flag change under one lock, so primaryServer() cannot return the new host
// with the old port. On the TCP road they reach the connection at the next connect() that finds it
// disconnected.
void ChatClient::setServer(const std::string& host, int port, bool tls) {
  std::lock_guard guard(serverLock_);
  serverHost_ = host;
  serverPort_ = port;
  serverTls_ = tls;
}

void ChatClient::setBackupServer(const std::string& host, int port, bool tls) {
  std::lock_guard guard(serverLock_);
  backupHost_ = host;
  backupPort_ = port;
  backupTls_ = tls;
}

ChatTransportRace::Server ChatClient::primaryServer() const {
  std::lock_guard guard(serverLock_);
  return {serverHost_, serverPort_, serverTls_};
}

ChatTransportRace::Server ChatClient::backupServer() const {
  std::lock_guard guard(serverLock_);
  return {backupHost_, backupPort_, backupTls_};
}

// renegotiate() can replace the key while another thread reads it, hence the lock, and the copy
// that getEncryptPublicKey() returns.
void ChatClient::setEncryptPublicKey(const std::string& key) {
  std::lock_guard guard(keyLock_);
  publicKey_ = key;
}

std::string ChatClient::getEncryptPublicKey() const {
  std::lock_guard guard(keyLock_);
  return publicKey_;
}

// Any type but ENCRYPT_NONE is stored as ENCRYPT_AES_GCM. The setting counts for frames built
// afterwards, as encodeFrame reads it anew for each one; sendLogin and renegotiate() may change it
// later.
void ChatClient::setEncryptType(EncryptType type) {
  encryptType_ = type != ENCRYPT_NONE ? ENCRYPT_AES_GCM : ENCRYPT_NONE;
}

void ChatClient::setTrustedCertificates(const std::string& pem) {
  // The certificates concern a TCP-based connection; for another kind the cast gives null and the
  // call does nothing.
  if (auto* tcp = dynamic_cast<ConnectionTCPBase*>(connection_.get())) {
    tcp->setTrustedCertificates(pem);
  }
}

void ChatClient::setUserLimitReasons(std::vector<std::string> reasons) {
  userLimitReasons_ = std::move(reasons);
}

void ChatClient::setKVTServer(const std::string& host, int port, bool crypto,
                              const std::string& certificateName) {
  race_.setKVTServer(host, port, crypto, certificateName);
}

void ChatClient::setApClientManager(std::shared_ptr<XQAPClientManagerInterface> manager) {
  race_.setApClientManager(std::move(manager));
}

std::string ChatClient::getDomain() const {
  if (raceActive()) return race_.domain(primaryServer(), backupServer());
  return connection_->currentHost();
}

int ChatClient::getPort() const {
  // Until the race's state is above kNone, which is also what isConnected() tests, the answer is
  // the TCP connection's port. getDomain() differs: it asks the race in either state.
  if (raceActive() && race_.state() > ChatTransportRace::kNone) {
    return race_.port(primaryServer(), backupServer());
  }
  return connection_->currentPort();
}

// On the race road this tells the configured setting, not that of the live transport as
// activeTls() does. The backup's flag counts when the primary has no host or port 0: an empty
// primary with a TLS backup gives true.
bool ChatClient::chatServerTls() const {
  if (raceActive()) {
    const ChatTransportRace::Server primary = primaryServer();
    return primary.host.empty() || primary.port == 0 ? backupServer().tls : primary.tls;
  }
  return connection_->activeTls();
}

// The login rules turn on this value: sendLogin, handleProvision, handleAuthToken and
// renegotiate() are each stricter when it is false.
bool ChatClient::activeTls() const {
  if (raceActive()) return race_.secure(primaryServer(), backupServer());
  return connection_->activeTls();
}

// |change| runs while provisionLock_ is held. That is a plain std::mutex, so a change that calls
// provisionResource(), or another method taking this lock, would deadlock.
void ChatClient::updateProvision(const std::function<void(Provision&)>& change) {
  std::lock_guard<std::mutex> lock(provisionLock_);
  change(provision_);
}

std::string ChatClient::provisionResource() const {
  std::lock_guard<std::mutex> lock(provisionLock_);
  return provision_.resource();
}

// Clears the credentials in both places they live: the members the setters fill and the login
// record handleConnect copies them to. The two locks are taken one after the other, not nested, so
// no lock order arises. The JID stays.
void ChatClient::cleanLoginInfo() {
  {
    std::lock_guard<std::mutex> lock(credentialsLock_);
    token_.clear();
    password_.clear();
    vid_ = 0;
    cid_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(provisionLock_);
    provision_.clearAuthInfo();
  }
  race_.clearKVTServer();
  log(LOG_DEBUG, LOG_AREA_CLIENT, "clear login info");
}

// --- Connection. ---

bool ChatClient::connect(bool receiveAfterConnect, int timeoutSeconds) {
  // The result says nothing about the login: that goes out from handleConnect, and the listeners
  // hear its outcome later through onConnect or onDisconnect.
  log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::connect() ");
  if (raceActive()) return race_.connectChatTransport(primaryServer(), backupServer(), timeoutSeconds);
  const ChatTransportRace::Server primary = primaryServer();
  const ChatTransportRace::Server backup = backupServer();
  // One host is enough; the connection is handed both settings, the empty one included. This check
  // covers the TCP road alone, since the race was given its servers above.
  if (primary.host.empty() && backup.host.empty()) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "Server and backup server are both empty!!!");
    return false;
  }
  // A connection that is up or still being set up counts as success and keeps its server; settings
  // changed since then are not applied to it.
  if (connection_->state() != ConnectionBase::kDisconnected) return true;
  receiveAfterConnect_ = receiveAfterConnect;
  connection_->setServer(primary.host, primary.port, primary.tls);
  connection_->setBackupServer(backup.host, backup.port, backup.tls);
  if (connection_->connect(timeoutSeconds, false) != ConnNoError) return false;
  // Reached after a successful connect alone. A caller that passed false has to read by calling
  // recv().
  if (receiveAfterConnect) connection_->receive();
  return true;
}

bool ChatClient::isConnected() const {
  if (raceActive()) return race_.state() > ChatTransportRace::kNone;
  return connection_->state() == ConnectionBase::kConnected;
}

// The time-out counts on the TCP road alone. With the race the call returns at once, so a caller's
// loop cannot rely on it for its pace.
int ChatClient::recv(int timeoutMicros) {
  // On the chat-transport road data arrives through the race; nothing is read here.
  if (raceActive()) return race_.state() > ChatTransportRace::kNone ? ConnNoError : ConnNotConnected;
  if (connection_->state() == ConnectionBase::kDisconnected) return ConnNotConnected;
  return connection_->recv(timeoutMicros);
}

// The gate for outgoing frames. While a download is open the frame is queued and ConnNoError
// returned, so that result means accepted, not written. closeDownload later writes the queue in
// order, or drops it when the download was withheld.
int ChatClient::sendBuffer(const std::string& frame) {
  {
    std::lock_guard guard(downloadLock_);
    if (downloadOpen_) {
      heldFrames_.push_back(frame);
      return ConnNoError;
    }
  }
  return writeFrame(frame);
}

// Writes past the gate, so just sendBuffer and closeDownload call it; another caller could
// overtake frames still held. On the race road 0 is returned whatever becomes of the frame.
int ChatClient::writeFrame(const std::string& frame) {
  if (raceActive()) {
    race_.send(frame);
    return 0;
  }
  return connection_->send(frame, false);
}

// The race's transport has to be closed here, because handleDisconnect merely resets the race's
// state. The TCP connection is closed by handleDisconnect itself.
void ChatClient::disconnect(const ConnectionErrorInfo& info) {
  log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::disconnect()");
  if (raceActive()) {
    race_.disconnectChatTransport("Disconnect");
    handleDisconnect(nullptr, info);
    return;
  }
  handleDisconnect(connection_.get(), info);
}

void ChatClient::onRaceConnected() { handleConnect(nullptr); }

void ChatClient::onRaceDisconnected(const ConnectionErrorInfo& info) { handleDisconnect(nullptr, info); }

void ChatClient::onRaceData(const char* data, size_t length) { feedParser(std::string(data, length)); }

void ChatClient::onRaceLog(LogLevel level, LogArea area, const std::string& text) { log(level, area, text); }

void ChatClient::handleReceivedData(const ConnectionBase* connection, const std::string& bytes) {
  (void)connection;
  feedParser(bytes);
}

// Marks this thread as the feeding one for the length of the parse. handleDisconnect compares
// itself with the mark to tell a disconnect made inside a handler from one made on another thread.
// The Feeding destructor clears the mark even when a handler throws; a mark left behind would make
// a later disconnect on this thread discard without a feed.
void ChatClient::feedParser(const std::string& bytes) {
  struct Feeding {
    std::atomic<std::thread::id>& thread;
    ~Feeding() { thread.store(std::thread::id()); }
  } feeding{feedingThread_};
  feedingThread_.store(std::this_thread::get_id());
  parser_.feed(bytes, compression_.get(), crypto_);
}

void ChatClient::handleConnect(const ConnectionBase* connection) {
  (void)connection;
  parser_.cleanup();
  // A new connection's login is unanswered: an answer of the connection before that was still
  // being handled while that connection ended may have marked it accepted after its end.
  provisioned_ = false;
  // Copies are taken so that credentialsLock_ is released before provisionLock_ is taken below,
  // and the two are not held together.
  std::string password;
  std::string token;
  int vid = 0;
  int cid = 0;
  {
    std::lock_guard<std::mutex> lock(credentialsLock_);
    password = password_;
    token = token_;
    vid = vid_;
    cid = cid_;
  }
  if (!password.empty()) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "handleConnect:setPassword: ***");
    std::lock_guard<std::mutex> lock(provisionLock_);
    provision_.setPassword(password);
  }
  if (!token.empty()) {
    // With vid 7, cid 3 and token "t" the text is {"vid":7,"cid":3,"token":"t"}; with either
    // number 0 it is {"token":"t"}.
    rapidjson::Document auth(rapidjson::kObjectType);
    auto& allocator = auth.GetAllocator();
    if (vid != 0 && cid != 0) {
      auth.AddMember("vid", vid, allocator);
      auth.AddMember("cid", cid, allocator);
    }
    auth.AddMember("token", rapidjson::Value(token.c_str(), allocator), allocator);
    const std::string authText = compactJson(auth);
    std::lock_guard<std::mutex> lock(provisionLock_);
    provision_.setAuthToken(authText);
  }
  // Both values belong to one connection: 3 is what renegotiate() counts down from, and 0 lets the
  // first unread list with a queue announce a new offline sync.
  loginRetry_ = 3;
  offlineSyncState_ = 0;
  sendLogin();
}

// Builds and sends the login frame, for handleConnect and again for renegotiate() once the
// encryption settings have changed. The frame and its log text are built under provisionLock_;
// wrapping and sending come after its release, so a listener reached through a refused login can
// call provisionResource().
void ChatClient::sendLogin() {
  const std::string sessionId = raceActive() ? race_.chatTransportSessionId() : connection_->sessionId();
  const JID guid = jid();
  std::unique_ptr<Plexo> built;
  std::string recordText;
  {
    std::lock_guard<std::mutex> lock(provisionLock_);
    provision_.setSessionId(sessionId);
    // The login goes uncompressed, as the compression to use is known once the server's OK answer
    // names it.
    built = std::make_unique<Plexo>(provision_, guid, Provision::COMPRESS_NONE);
    recordText = provision_.toString();
  }
  Plexo& frame = *built;
  int type = encryptType_;
  // The symmetric cipher is set up before the RSA step, which wraps its key for the server.
  // Without a crypto object or a public key the wrapping is skipped.
  if (crypto_) crypto_->initSymmetricEncrypt(type);
  const std::string publicKey = getEncryptPublicKey();
  if (crypto_ && !publicKey.empty() && type > ENCRYPT_NONE) {
    const std::string wrapped = crypto_->encryptByRSAPublicKey(publicKey);
    if (wrapped.empty()) {
      log(LOG_ERROR, LOG_AREA_CLIENT, "encryptByRSAPublicKey failure!\n");
      // An empty result means the wrapping failed. The cipher is torn down and the type stored as
      // ENCRYPT_NONE, which later frames follow too; the credentials check further down still
      // stands between this login and the wire.
      encryptType_ = type = ENCRYPT_NONE;
      crypto_->unInitSymmetricEncrypt();
    }
    frame.setEncryptKey(wrapped);
  }
  frame.setEncryptType(static_cast<EncryptType>(type));
  log(LOG_DEBUG, LOG_AREA_CLIENT,
      "SEND:\n" + frame.debugStringWithPayload(recordText) + "\n");
  const std::string bytes = frame.serialize2String(compression_.get(), crypto_);
  // A password or token leaves only inside TLS or an encrypted payload: a server (or anyone
  // in the middle) must not be able to talk the client into sending it in the clear.
  bool hasCredentials = false;
  {
    std::lock_guard<std::mutex> lock(credentialsLock_);
    hasCredentials = !password_.empty() || !token_.empty();
  }
  // The check follows serialize2String because it reads the frame's tag: an empty one is taken to
  // mean that the payload was left unencrypted. A login without password and token passes
  // unchecked.
  if (hasCredentials && !activeTls() && frame.tag().empty()) {
    log(LOG_ERROR, LOG_AREA_CLIENT,
        "login refused: neither TLS nor payload encryption protects the credentials");
    disconnect(ConnectionErrorInfo::refusedByClient(ConnTransferEncryptionFailure,
                                                    "login credentials need TLS or payload encryption"));
    return;
  }
  sendBuffer(bytes);
}

// The type is read for each frame, so frames built after a renegotiation follow the new setting.
// The caller renders |payloadText|, since it holds the request and can shorten the text of a large
// one.
std::string ChatClient::encodeFrame(Plexo& frame, const std::string& payloadText, LogLevel level) {
  frame.setEncryptType(static_cast<EncryptType>(encryptType_.load()));
  log(level, LOG_AREA_CLIENT, "SEND:\n" + frame.debugStringWithPayload(payloadText) + "\n");
  return frame.serialize2String(compression_.get(), crypto_);
}

void ChatClient::sendFrame(Plexo& frame, const std::string& payloadText, LogLevel level) {
  sendBuffer(encodeFrame(frame, payloadText, level));
}

// The same request serves two ends: after a login it asks for the unread queues, and from sendPing
// it is the keep-alive, whose answer handleUnread reports as onPong.
void ChatClient::sendUnreadRequest(LogLevel level) {
  UnreadUL request;
  Plexo frame(request, compressType_.load());
  sendFrame(frame, request.toString(), level);
}

// Acts on the server's answer to a login. OK completes it, the encryption statuses lead to another
// login through renegotiate(), REDIRECT hands over to notifyOnRedirect(), and the failures call
// disconnect() with a code that tells the listeners the cause.
void ChatClient::handleProvision(const Provision& answer) {
  const Status* status = answer.status();
  // Login answers travel without payload encryption, so on a connection without TLS nothing
  // tells the server's answer from one injected on the way. The encryption negotiation and
  // every failure status therefore count only during the connection's login exchange; once
  // logged in, such a connection accepts a login answer only with status OK, which changes no
  // key, resource or token (a renewed token is only announced, see handleAuthToken), and ends on
  // anything else: the session then reconnects and logs in anew under a fresh session key,
  // without logging the user out.
  const bool unauthenticatedAnswer = provisioned_ && !activeTls();
  if (unauthenticatedAnswer && (!status || status->statusCode() != pb::Status::OK)) {
    log(LOG_ERROR, LOG_AREA_CLIENT,
        "login answer with status " + std::to_string(status ? status->statusCode() : -1) +
            " on a logged-in connection without TLS: reconnecting");
    disconnect(ConnectionErrorInfo(ConnIoError));
    return;
  }
  if (!status) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "No status returned");
    disconnect(ConnectionErrorInfo(ConnNoStatus));
    return;
  }
  const std::string reason = status->reason();
  auto fail = [&](ConnectionError code) { disconnect(ConnectionErrorInfo(code)); };
  switch (status->statusCode()) {
    case pb::Status::OK:
      break;
    case pb::Status::FAIL: {
      log(LOG_ERROR, LOG_AREA_CLIENT, "provision failed: " + reason);
      // FAIL covers several causes, so the reason text decides. The first entry found anywhere in
      // it wins: a reason containing "Sorry, token expired" gives ConnTokenExpired, and one that
      // matches no entry stays ConnAuthenticationFailed. The match is case-sensitive.
      static const std::pair<const char*, ConnectionError> kReasons[] = {
          {"Sorry, user register limit", ConnAutoRegisterUserReachServerLimit},
          {"Sorry, user register rate limit", ConnAutoRegisterUserReachServerLimit},
          {"Sorry, token expired", ConnTokenExpired},
          {"Sorry, token or password does not match login info", ConnInvalidToken},
          {"Sorry, user not found", ConnUserNotFound},
      };
      ConnectionError code = ConnAuthenticationFailed;
      for (const auto& [text, mapped] : kReasons) {
        if (reason.find(text) != std::string::npos) {
          code = mapped;
          break;
        }
      }
      fail(code);
      return;
    }
    case pb::Status::UNAUTHORIZED:
      log(LOG_ERROR, LOG_AREA_CLIENT, "provision failed: " + reason);
      fail(ConnAuthenticationFailed);
      return;
    case pb::Status::WRONG_PARAMETER:
      log(LOG_ERROR, LOG_AREA_CLIENT, "provision wroing parameter: " + reason);
      fail(ConnWrongParam);
      return;
    case pb::Status::REDIRECT:
      notifyOnRedirect(*status);
      return;
    case pb::Status::PERMISSION_DENIED:
      // Empty texts are passed over, because find("") succeeds at position 0 of any reason and
      // would turn each denial into the limit error.
      for (const auto& limit : userLimitReasons_) {
        if (!limit.empty() && reason.find(limit) != std::string::npos) {
          log(LOG_ERROR, LOG_AREA_CLIENT, " Application active numbers reach limitation.");
          fail(ConnAppActiveNumbersLimit);
          return;
        }
      }
      return;
    case pb::Status::BIND_ANOTHER_DEVICE:
      fail(ConnUserBindAnotherDevice);
      return;
    case pb::Status::IM_FORBIDDEN:
      fail(ConnUserForbidden);
      return;
    case pb::Status::TOO_MANY_DEVICES:
      fail(ConnUserLoginTooManyDevices);
      return;
    case pb::Status::ENCRYPT_DISABLE:
      log(LOG_ERROR, LOG_AREA_CLIENT, "Server ENCRYPT_DISABLE");
      renegotiate(answer, false);
      return;
    case pb::Status::ENCRYPT_ENABLE:
      log(LOG_ERROR, LOG_AREA_CLIENT, "Server ENCRYPT_ENABLE");
      renegotiate(answer, true);
      return;
    // Handled like ENCRYPT_ENABLE: both lead to a new login with encryption on, under the key
    // renegotiate() settles on.
    case pb::Status::DECRYPT_FAILURE:
      log(LOG_ERROR, LOG_AREA_CLIENT, "Server DECRYPT_FAILURE");
      renegotiate(answer, true);
      return;
    case pb::Status::RESOURCE_CHANGED:
      log(LOG_ERROR, LOG_AREA_CLIENT, "Server RESOURCE_CHANGED");
      fail(ConnUserDeviceResourceChanged);
      return;
    default:
      log(LOG_ERROR, LOG_AREA_CLIENT, "provision failed: " + reason);
      fail(ConnAuthenticationFailed);
      return;
  }
  // The login got through, so a later negotiation on this connection starts with its full count
  // again.
  loginRetry_ = 3;
  if (!unauthenticatedAnswer) {
    std::lock_guard<std::mutex> lock(provisionLock_);
    provision_.setResource(answer.resource());
  }
  if (!answer.auth_token().empty()) handleAuthToken(answer.auth_token());
  // Runs for the first OK of a connection; a later one can refresh the resource and the token but
  // does not repeat onConnect. The listeners hear onConnect before the unread request goes out,
  // and so before the offline messages it brings.
  if (!provisioned_) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "provision reason: " + reason);
    notifyConnectionListeners([&](ConnectionListener* l) { l->onConnect(reason); });
    provisioned_ = true;
    const auto compressType = static_cast<Provision::CompressType>(answer.compressType());
    {
      std::lock_guard<std::mutex> lock(provisionLock_);
      provision_.setCompressType(compressType);
    }
    // Kept a second time outside the login record, so that the senders can read it without taking
    // provisionLock_.
    compressType_.store(compressType);
    // Emptied before the request, so that pull times noted earlier cannot throttle the pulls its
    // answer leads to.
    clearUnreadQueues();
    sendUnreadRequest(LOG_ERROR);
  }
  updateInteractTime();
}

// Reads the renewed token from the answer's JSON: {"token":"t","expires_in":3600} reaches the
// listeners as ("t", 3600) when it passes the checks below. An expires_in that is missing or no
// integer is passed on as -1. A token that fails is dropped and the login goes on.
void ChatClient::handleAuthToken(const std::string& json) {
  rapidjson::Document document;
  if (!tenvik::XQJsonReader::parse(json, document) || !document.IsObject()) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::handleAuthToken parser error");
    return;
  }
  std::string token;
  long long expiresIn = -1;
  auto t = document.FindMember("token");
  if (t != document.MemberEnd() && t->value.IsString()) token = tenvik::XQJsonReader::text(t->value);
  auto e = document.FindMember("expires_in");
  if (e != document.MemberEnd() && e->value.IsInt64()) expiresIn = e->value.GetInt64();
  if (token.empty()) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::handleAuthToken error,token is empty!!");
    return;
  }
  if (!tenvik::XQStringUtil::isValidUtf8(token)) {
    // Its escapes decode to bytes that are no text: the host would be handed them as its token
    // and every REST request would carry them. The login goes on as with no token.
    log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::handleAuthToken error,token is not UTF-8: not used");
    return;
  }
  if (token.find('\0') != std::string::npos) {
    // A zero byte ends the token wherever it is read as a C string (a request's header line):
    // only the part before it, which the server never issued, would go out.
    log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::handleAuthToken error,token holds a zero byte: not used");
    return;
  }
  if (!activeTls()) {
    // Login answers are never under the session key: without TLS this one may come from anyone
    // on the path, and its token would go out on every REST request.
    log(LOG_ERROR, LOG_AREA_CLIENT, "renewed token in a login answer without TLS: not used");
    // The listeners learn that a renewal was offered, without the token itself.
    notifyConnectionListeners([](ConnectionListener* l) { l->onUnauthenticatedTokenRenewal(); });
    return;
  }
  notifyConnectionListeners([&](ConnectionListener* l) { l->onReceiveToken(token, expiresIn); });
}

void ChatClient::renegotiate(const Provision& answer, bool encrypt) {
  // Starting from 3, the first request leaves 2 and the second 1, and each sends a new login; the
  // third leaves 0 and ends the connection. The count keeps a server that goes on refusing from
  // causing an endless exchange.
  const int retriesLeft = --loginRetry_;
  std::string key;
  if (activeTls()) {
    // Under TLS the answer is taken at its word: its key replaces the stored one, and a request to
    // turn encryption off clears the stored key.
    key = encrypt ? answer.encryptKey() : std::string();
  } else {
    // Without TLS anyone on the path can write this answer, so it changes no key: payload
    // encryption goes on only under a key the client holds or its key source confirms, and is
    // never turned off (the credentials would then travel unprotected).
    if (encrypt) key = authenticatedKeyFor(answer.encryptKey());
    if (key.empty()) {
      const std::string text = encrypt ? kUnconfirmedKeyText : kPlainLoginRequestText;
      log(LOG_ERROR, LOG_AREA_CLIENT, "login refused: " + text);
      disconnect(ConnectionErrorInfo::refusedByClient(ConnTransferEncryptionFailure, text));
      return;
    }
  }
  // The answer's settings hold for later connections even when this one has no retry left.
  setEncryptPublicKey(key);
  encryptType_ = encrypt ? ENCRYPT_AES_GCM : ENCRYPT_NONE;
  if (retriesLeft <= 0) {
    disconnect(ConnectionErrorInfo(ConnTransferEncryptionFailure));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(provisionLock_);
    // The login record states the type as well and has to agree with encryptType_, which sendLogin
    // puts on the frame.
    provision_.setEncryptType(encrypt ? ENCRYPT_AES_GCM : ENCRYPT_NONE);
  }
  sendLogin();
}

// Finds the key to use without TLS, or returns an empty string, on which renegotiate() refuses the
// login. |answerKey| is compared but not adopted: when it differs from the stored key, the result
// is what the key source gives, whatever the answer said.
std::string ChatClient::authenticatedKeyFor(const std::string& answerKey) {
  const std::string current = getEncryptPublicKey();
  // The same key again (a fresh session key is all the server wants) changes nothing.
  if (!current.empty() && current == answerKey) return current;
  if (!keySource_) return {};
  return keySource_->authenticatedEncryptPublicKey();
}

void ChatClient::notifyOnRedirect(const Status& status) {
  const int count = status.redirectInfoSize();
  // With no server to go to, the redirect is ignored and the connection stays as it is.
  if (count <= 0) return;
  // A non-secret spread of clients over the offered servers.
  static thread_local std::minstd_rand random(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The index is the random number modulo the count: 7 with 3 servers gives entry 1. The entry is
  // held by value, ready for the listeners after the connection is closed.
  const Status::RedirectInfo target =
      status.redirectInfo(static_cast<int>(random() % static_cast<unsigned>(count)));
  // Closed without handleDisconnect, so from here the listeners hear onRedirect and no
  // onDisconnect.
  if (raceActive()) {
    race_.disconnectChatTransport("notifyOnRedirect");
    race_.resetState();
  } else {
    connection_->disconnect();
  }
  notifyConnectionListeners(
      [&](ConnectionListener* l) { l->onRedirect(target.host, target.port); });
}

// The common end of a connection on both roads. The login state is reset and the connections
// closed before the listeners are told, and they are told with none of the locks taken here held,
// so they may call back into the client.
void ChatClient::handleDisconnect(const ConnectionBase* connection,
                                  const ConnectionErrorInfo& info) {
  (void)connection;
  // A handler that ends the connection: the frames read with its own belong to the connection
  // given up and none of them is handled (a login answer among them would log in on a closed
  // connection). Only on the feeding thread: a disconnect from another thread (a connect's
  // time-out) may meet a feed in progress there.
  if (feedingThread_.load() == std::this_thread::get_id()) parser_.discard();
  provisioned_ = false;
  race_.resetState();
  connection_->disconnect();
  connection_->cleanup();
  compression_->cleanup();
  loginRetry_ = 3;
  {
    // Frames held back during a download do not go out on a later connection; a withheld
    // download's hold ends with its connection.
    std::lock_guard guard(downloadLock_);
    heldFrames_.clear();
    if (withheldUntilDisconnect_) {
      downloadOpen_ = false;
      downloadWithheld_ = false;
      withheldUntilDisconnect_ = false;
    }
  }
  log(LOG_ERROR, LOG_AREA_CLIENT, "handleDisconnect:" + util::int2string(info.code));
  // ConnLocalDisconnect is the one code that is not reported to the listeners; the clean-up around
  // this test runs for it all the same.
  if (info.code != ConnLocalDisconnect) {
    notifyConnectionListeners([&](ConnectionListener* l) { l->onDisconnect(info); });
  }
  clearUnreadQueues();
}

// One listener returning true is enough, and those after it are not asked. With no listener
// registered, or none returning true, the result is false.
bool ChatClient::handleVerifyServerCert(const std::vector<std::string>& chain) {
  return callConnectionListeners([&](ConnectionListener* l) { return l->onVerifyServerCert(chain); });
}

// Gives the connection up, as nothing after an unreadable frame is used. On the race road the
// transport has to be dropped before handleDisconnect, which resets the race's state.
void ChatClient::handleParseFailure(ConnectionError error) {
  // The chat transport that brought the frame is closed, as the legacy connection is below: the
  // server sees the device go, and nothing more arrives on a connection reported lost.
  if (raceActive()) race_.dropConnected("Parse failure");
  // Frames read together with the unreadable one belong to the connection given up here.
  parser_.discard();
  handleDisconnect(connection_.get(), ConnectionErrorInfo(error));
}

void ChatClient::handleDebugString(const std::string& text) {
  log(LOG_DEBUG, LOG_AREA_CLIENT, "RECV:\n" + text + "\n");
}

// Adds a false result to each call, which keeps callConnectionListeners going to the end of the
// list.
void ChatClient::notifyConnectionListeners(const std::function<void(ConnectionListener*)>& call) {
  callConnectionListeners([&](ConnectionListener* l) {
    call(l);
    return false;
  });
}

// Calls the listeners in order of registration until one returns true. Unlike forEach it holds no
// lock during the calls, so a lock cannot make a removal wait for them. Each round is therefore
// entered in listenerCalls_ with a number and its thread, where removeConnectionListener finds the
// rounds it has to wait for.
bool ChatClient::callConnectionListeners(const std::function<bool(ConnectionListener*)>& call) {
  // The list may change from inside a call on this thread, so it walks a copy.
  std::vector<ConnectionListener*> listeners;
  uint64_t number = 0;
  {
    std::lock_guard guard(listenersLock_);
    listeners = connectionListeners_;
    // The number is taken under the same lock as the copy: a round numbered before a removal may
    // still hold the listener, one numbered after it does not.
    number = nextListenerCall_++;
    listenerCalls_.emplace_back(number, std::this_thread::get_id());
  }
  // Strikes the round off however it ends, by an early return or an exception, and wakes the
  // removals waiting on listenersIdle_. An entry left behind would block them for good.
  struct Finished {
    ChatClient& client;
    uint64_t number;
    ~Finished() {
      std::lock_guard guard(client.listenersLock_);
      auto& calls = client.listenerCalls_;
      calls.erase(std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == number; }));
      client.listenersIdle_.notify_all();
    }
  } finished{*this, number};
  for (ConnectionListener* listener : listeners) {
    if (call(listener)) return true;
  }
  return false;
}

// waitingQueues_ is left alone, so queues set aside by a hold outlast the connection.
void ChatClient::clearUnreadQueues() {
  std::lock_guard guard(queueLock_);
  unreadQueues_.clear();
  heldPulls_.clear();
}

// From here until closeDownload() sendBuffer keeps frames back, so nothing a handler sends can
// confirm a download that a later handler fails to keep. Marks of an earlier download are reset.
void ChatClient::openDownload() {
  std::lock_guard guard(downloadLock_);
  downloadOpen_ = true;
  downloadWithheld_ = false;
  withheldUntilDisconnect_ = false;
}

// Ends the hold on outgoing frames. True means that the download was withheld and the held frames
// were dropped, false that they have been written. With |untilDisconnect| the gate stays shut
// after a withheld download, and handleDisconnect opens it.
bool ChatClient::closeDownload(bool untilDisconnect) {
  {
    std::lock_guard guard(downloadLock_);
    if (downloadWithheld_) {
      if (!heldFrames_.empty()) {
        log(LOG_ERROR, LOG_AREA_CLIENT,
            "dropped " + std::to_string(heldFrames_.size()) + " frames of a download that was withheld");
      }
      heldFrames_.clear();
      if (untilDisconnect) {
        // Frames stay held until the connection has ended: one that another thread sends before
        // (a pull the store's retry asks for, a ping, a message) would confirm the download.
        withheldUntilDisconnect_ = true;
      } else {
        downloadOpen_ = false;
        downloadWithheld_ = false;
      }
      return true;
    }
  }
  // Written outside the lock (a failed write ends the connection and tells its listeners); the
  // hand-over stays open until none is left, so frames sent meanwhile follow in order.
  while (true) {
    std::vector<std::string> frames;
    {
      std::lock_guard guard(downloadLock_);
      // With two frames held, the first turn swaps them out and writes them; a third sent
      // meanwhile is queued and written by the second turn. The turn that finds the queue empty
      // opens the gate under the same lock, so no frame can slip in between and be left behind.
      if (heldFrames_.empty()) {
        downloadOpen_ = false;
        return false;
      }
      frames.swap(heldFrames_);
    }
    for (const std::string& frame : frames) writeFrame(frame);
  }
}

// Marks the open download for closeDownload to see, and makes syncQueue set queues aside until
// resumePulls(). With no download open, just the pulls are held. The two locks are taken one after
// the other.
void ChatClient::withholdDownload() {
  {
    std::lock_guard guard(downloadLock_);
    if (downloadOpen_) downloadWithheld_ = true;
  }
  std::lock_guard guard(queueLock_);
  if (!pullsHeld_) log(LOG_ERROR, LOG_AREA_CLIENT, "pulls held: a download could not be kept");
  pullsHeld_ = true;
}

void ChatClient::resumePulls() {
  std::map<std::string, JID> waiting;
  {
    std::lock_guard guard(queueLock_);
    if (!pullsHeld_) return;
    pullsHeld_ = false;
    // Swapped out so that the pulls below run without queueLock_, which syncQueue takes itself.
    waiting.swap(waitingQueues_);
  }
  log(LOG_ERROR, LOG_AREA_CLIENT, "pulls resumed: " + std::to_string(waiting.size()) + " queues waiting");
  // Without a login the queues taken out are let go: the unread request sent after the next login
  // asks for the queues anew. Otherwise each is pulled from its start, with key 0.
  if (!provisioned_ || !isConnected()) return;
  for (const auto& [bare, queue] : waiting) syncQueue(queue, 0);
}

// --- Registries. ---

void ChatClient::registerConnectionListener(ConnectionListener* listener) {
  // A listener added during a round is first called in the next, as each round walks its own copy.
  if (!listener) return;
  std::lock_guard guard(listenersLock_);
  connectionListeners_.push_back(listener);
}
void ChatClient::removeConnectionListener(ConnectionListener* listener) {
  if (!listener) return;
  std::unique_lock guard(listenersLock_);
  connectionListeners_.erase(std::remove(connectionListeners_.begin(), connectionListeners_.end(), listener),
                             connectionListeners_.end());
  // Once this returns the listener is called no more: the calls other threads began before are
  // waited for. A removal from inside a listener call waits for none: two threads each removing
  // from inside a call would otherwise wait for each other.
  const uint64_t before = nextListenerCall_;
  const std::thread::id self = std::this_thread::get_id();
  if (std::any_of(listenerCalls_.begin(), listenerCalls_.end(), [&](const auto& c) { return c.second == self; })) {
    return;
  }
  // If the next number is 8 while rounds 5 and 7 run on other threads, the wait lasts until both
  // are struck off. A round 8 that begins meanwhile copied the list without this listener and is
  // not waited for. wait() releases listenersLock_ while it sleeps, without which the rounds could
  // not finish.
  listenersIdle_.wait(guard, [&] {
    return std::none_of(listenerCalls_.begin(), listenerCalls_.end(),
                        [&](const auto& c) { return c.first < before && c.second != self; });
  });
}
// The chat, roster, MUC, thread and reaction lists share handlerLock_. While a handler of one kind
// runs, changing the list of another kind from a different thread waits too.
void ChatClient::registerChatHandler(ChatHandler* handler) {
  addHandler(handlerLock_, chatHandlers_, handler);
}
void ChatClient::removeChatHandler(ChatHandler* handler) {
  removeHandler(handlerLock_, chatHandlers_, handler);
}
void ChatClient::registerRosterHandler(RosterEventHandler* handler) {
  addHandler(handlerLock_, rosterHandlers_, handler);
}
void ChatClient::removeRosterHandler(RosterEventHandler* handler) {
  removeHandler(handlerLock_, rosterHandlers_, handler);
}
void ChatClient::registerMucHandler(MucEventHandler* handler) {
  addHandler(handlerLock_, mucHandlers_, handler);
}
void ChatClient::removeMucHandler(MucEventHandler* handler) {
  removeHandler(handlerLock_, mucHandlers_, handler);
}
void ChatClient::registerThreadHandler(ThreadHandler* handler) {
  addHandler(handlerLock_, threadHandlers_, handler);
}
void ChatClient::removeThreadHandler(ThreadHandler* handler) {
  removeHandler(handlerLock_, threadHandlers_, handler);
}
void ChatClient::registerReactionHandler(ReactionHandler* handler) {
  addHandler(handlerLock_, reactionHandlers_, handler);
}
void ChatClient::removeReactionHandler(ReactionHandler* handler) {
  removeHandler(handlerLock_, reactionHandlers_, handler);
}
// Call handlers, and the multi-device handlers below, have locks of their own, so registering them
// does not wait for a round under handlerLock_.
void ChatClient::registerCallHandler(CallEventHandler* handler) {
  addHandler(callLock_, callHandlers_, handler);
}
void ChatClient::removeCallHandler(CallEventHandler* handler) {
  removeHandler(callLock_, callHandlers_, handler);
}
void ChatClient::registerMultiDevicesHandler(MultiDevicesEventHandler* handler) {
  addHandler(multiDeviceLock_, multiDeviceHandlers_, handler);
}
void ChatClient::removeMultiDevicesHandler(MultiDevicesEventHandler* handler) {
  removeHandler(multiDeviceLock_, multiDeviceHandlers_, handler);
}
void ChatClient::addPresenceEventHandler(PresenceEventHandler* handler) {
  if (handler) presenceHandlers_.insert(handler);
}
void ChatClient::removePresenceEventHandler(PresenceEventHandler* handler) {
  if (handler) presenceHandlers_.erase(handler);
}

// There is one entry for each room name: a second MUC for the same room replaces the first. The
// map holds a bare pointer and does not own it, so a MUC has to be taken out with removeMUC before
// it is destroyed.
void ChatClient::registerMUC(MUC* muc) {
  if (!muc) return;
  std::lock_guard guard(mucLock_);
  mucs_[muc->room().userName()] = muc;
}

void ChatClient::removeMUC(MUC* muc) {
  if (!muc) return;
  std::lock_guard guard(mucLock_);
  auto it = mucs_.find(muc->room().userName());
  // Erased just when the entry is this very object; a MUC that has since taken its place under the
  // same room name stays registered.
  if (it != mucs_.end() && it->second == muc) mucs_.erase(it);
}

// One handler may be tracked for several uploads, and all its entries go. notifySyncHandler calls
// handlers under trackLock_, so a removal from another thread also waits for a call under way.
void ChatClient::removeSyncHandler(SyncTrackHandler* handler) {
  std::lock_guard guard(trackLock_);
  std::erase_if(trackMap_, [&](const auto& entry) { return entry.second.handler == handler; });
}

// --- Sending. ---

void ChatClient::send(Meta& meta, SyncTrackHandler* handler, int tag, bool eraseOnAnswer) {
  // Stored before the frame leaves: the answer can arrive on the receiving thread before the write
  // returns, and notifySyncHandler would find no entry for it. A negative |tag| selects the
  // handler call without a tag.
  if (handler) {
    std::lock_guard guard(trackLock_);
    trackMap_[meta.metaId()] = TrackStruct{handler, tag, eraseOnAnswer};
  }
  std::string text;
  std::unique_ptr<Plexo> frame;
  {
    // The upload's copy of the meta goes once the frame holds it serialised.
    SyncUL upload(meta);
    text = chatClientUploadText(upload);
    frame = std::make_unique<Plexo>(upload, compressType_.load());
  }
  const std::string bytes = encodeFrame(*frame, text, LOG_DEBUG);
  // The serialised bytes are all that is needed from here, so the frame's memory is released
  // before the write.
  frame.reset();
  // Told before the frame leaves: the answer may be handled on the receiving thread, and read
  // the size, before this thread returns from the write.
  if (MessageSizeCollector* collector = sizeCollector_.load()) {
    collector->setMsgSize(XQTimeUtil::strTimestamp(static_cast<int64_t>(meta.metaId())), bytes, true);
  }
  sendBuffer(bytes);
  updateInteractTime();
}

void ChatClient::send(Meta& meta, uint64_t key, uint64_t lastFullRoamKey,
                      SyncTrackHandler* handler, int64_t pullNumber, bool isPositive, int tag,
                      bool eraseOnAnswer) {
  // Tracked before sending, as in the overload above. This upload also names a queue, the meta's
  // addressee, with the keys and the number for the pull, and its size is not told to the size
  // collector.
  if (handler) {
    std::lock_guard guard(trackLock_);
    trackMap_[meta.metaId()] = TrackStruct{handler, tag, eraseOnAnswer};
  }
  SyncUL upload(meta, meta.to(), key, lastFullRoamKey, isPositive,
                static_cast<uint64_t>(pullNumber));
  Plexo frame(upload, compressType_.load());
  sendFrame(frame, chatClientUploadText(upload), LOG_DEBUG);
  updateInteractTime();
}

void ChatClient::sendPing() {
  log(LOG_DEBUG, LOG_AREA_CLIENT, "sendPing");
  sendUnreadRequest(LOG_DEBUG);
}

void ChatClient::sendQueryWithPayload(const std::string& payload) {
  Meta meta(Meta::QUERY);
  meta.setPayload(payload);
  // No handler is tracked, so notifySyncHandler finds no entry for the answer and drops it.
  send(meta, nullptr, -1, true);
}

void ChatClient::rosterOp(const std::vector<JID>& jids, RosterOperation op,
                          const std::string& reason, SyncTrackHandler* handler, int tag,
                          bool biDirection, bool eraseOnAnswer) {
  // The body is filled in first, because the meta takes ownership of it by move.
  auto body = std::make_unique<RosterBody>();
  body->setOperation(op);
  body->setReasone(reason);
  body->setBiDirection(biDirection);
  RosterMeta meta(jids, std::move(body));
  send(meta, handler, tag, eraseOnAnswer);
}

// Asks for a queue's messages, from the start with |key| 0 or onwards from the key a download
// named. unreadQueues_ lists the queues under way with the second of their last pull, by which
// repeated notices are held back.
void ChatClient::syncQueue(const JID& queue, uint64_t key) {
  {
    std::lock_guard guard(queueLock_);
    const std::string bare = queue.bare();
    if (pullsHeld_) {
      // Pulled from its start once the hold ends; a pull under way is given up.
      unreadQueues_.erase(bare);
      heldPulls_.erase(bare);
      // emplace leaves an existing entry alone, so a queue waits once however many notices come
      // during the hold.
      waitingQueues_.emplace(bare, queue);
      return;
    }
    const int64_t now = nowSeconds();
    auto it = unreadQueues_.find(bare);
    if (it == unreadQueues_.end()) {
      unreadQueues_.emplace(bare, now);
    } else {
      // A notice for a queue pulled less than kSyncThrottleSeconds ago is noted in heldPulls_, and
      // handleSync makes up for it with one pull at the end of the running one. An older pull no
      // longer holds a new one back. A continuation, with a key other than 0, is not throttled, or
      // the download would stop halfway.
      if (key == 0 && now - it->second < kSyncThrottleSeconds) {
        heldPulls_.insert(bare);
        return;
      }
      it->second = now;
    }
  }
  // Sent after queueLock_ is released: a failed write can end the connection, and handleDisconnect
  // takes that lock through clearUnreadQueues.
  sendPull(queue, key);
}

// Looks at neither the throttle nor the hold, so a caller settles both under queueLock_ first, as
// syncQueue and handleSync do.
void ChatClient::sendPull(const JID& queue, uint64_t key) {
  SyncUL pull(queue, key);
  Plexo frame(pull, compressType_.load());
  sendFrame(frame, pull.toString(), LOG_ERROR);
}

// Notes activity for hasFreeForSeconds(). sendPing and the queue pulls do not come here, so
// keep-alive traffic does not make an idle client look busy.
void ChatClient::updateInteractTime() {
  std::lock_guard guard(interactLock_);
  lastInteractTime_ = nowSeconds();
}

bool ChatClient::hasFreeForSeconds(int seconds) const {
  std::lock_guard guard(interactLock_);
  // Strictly more: asked for 60 seconds, the answer is false when the last activity was 60 seconds
  // ago and true at 61.
  return nowSeconds() - lastInteractTime_ > seconds;
}

// --- Receiving. ---

void ChatClient::handleUnread(const UnreadDL& answer) {
  const Status* status = answer.status();
  if (!status) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "handleUnread No status returned");
    disconnect(ConnectionErrorInfo(ConnNoStatus));
    return;
  }
  if (status->statusCode() == pb::Status::OK) {
    if (answer.queueCount() > 0) {
      // The state goes from 0 to 1 once for a connection, so the start is announced for the first
      // list that names a queue. handleSync moves it on to 2 at the end, and later lists announce
      // nothing until handleConnect sets it back to 0.
      int notStarted = 0;
      if (offlineSyncState_.compare_exchange_strong(notStarted, 1)) {
        log(LOG_ERROR, LOG_AREA_CLIENT, "notifyOnOfflineMessageSyncStart()");
        notifyConnectionListeners([](ConnectionListener* l) { l->onOfflineMessageSyncStart(); });
      }
      for (int i = 0; i < answer.queueCount(); ++i) {
        // A listener or a failed write in an earlier turn may have ended the connection. The
        // queues left over are asked for again after the next login.
        if (!isConnected()) return;
        syncQueue(JID(answer.queue(i).queue()), 0);
      }
    } else {
      log(LOG_INFO, LOG_AREA_CLIENT, "NO unread queue, an response for ping?");
    }
    // An OK answer counts as the pong whether or not it names queues, but not before the login is
    // complete.
    if (provisioned_) notifyConnectionListeners([](ConnectionListener* l) { l->onPong(); });
  } else if (status->statusCode() == pb::Status::REDIRECT) {
    if (provisioned_) notifyConnectionListeners([](ConnectionListener* l) { l->onPong(); });
    notifyOnRedirect(*status);
  }
}

// A notice names a queue and brings no messages itself. Key 0 makes the pull subject to the
// throttle, so a burst of notices does not cause a burst of pulls.
void ChatClient::handleNotice(const Notice& notice) { syncQueue(notice.queue(), 0); }

void ChatClient::handleSync(const SyncDL& download) {
  log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleSync begin");
  // A non-zero meta id marks the answer to an upload of this client. It goes to the handler
  // tracked under that id, and the queue handling below is skipped.
  if (download.metaId() != 0) {
    notifySyncHandler(download);
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleSync complete: response");
    return;
  }
  // The messages are owned here until deliverBatch deletes them and empties the vector. BatchGuard
  // frees what is left when a handler throws, and finds nothing to do after a normal delivery.
  std::vector<Message*> batch;
  struct BatchGuard {
    std::vector<Message*>& batch;
    ~BatchGuard() {
      for (Message* message : batch) delete message;
    }
  } guard{batch};
  // Frames wait until the handlers are done with the download (a handler's exception writes them).
  openDownload();
  struct DownloadGuard {
    ChatClient& client;
    bool closed = false;
    ~DownloadGuard() {
      if (!closed) client.closeDownload();
    }
  } downloadGuard{*this};
  // CHAT metas are collected and delivered together, while the other kinds are handled at their
  // place. A NOTIFY first flushes the batch, so handlers see the messages ahead of it before the
  // notification: CHAT, CHAT, NOTIFY, CHAT gives a batch of two, the notification, then a batch of
  // one. MUC, ROSTER and STATISTIC metas do not flush and can be handled ahead of messages that
  // precede them.
  for (int i = 0; i < download.metaSize(); ++i) {
    const pb::Meta& meta = download.meta(i);
    if (!meta.has_ns()) continue;
    switch (meta.ns()) {
      case pb::Meta::STATISTIC: {
        Statistics statistics(meta);
        // Operation 0 carries group read acknowledgements for the chat handlers; the others go to
        // handleStatistic, which may end the connection.
        if (statistics.operation() == 0) {
          log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::notifyGroupAckEvent begin");
          const std::string location = statistics.getLocation();
          forEach(handlerLock_, chatHandlers_,
                  [&](ChatHandler* h) { h->handleGroupReadAckStr(location); });
          log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::notifyGroupAckEvent complete");
        } else {
          handleStatistic(statistics);
        }
        break;
      }
      case pb::Meta::CHAT:
        // The download is handled here alone and its CHAT metas are not read again.
        batch.push_back(new Message(download.takeMeta(i)));
        break;
      case pb::Meta::MUC:
        notifyMucEvent(MUCMeta(meta));
        updateInteractTime();
        break;
      case pb::Meta::ROSTER:
        notifyRosterEvent(RosterMeta(meta));
        updateInteractTime();
        break;
      case pb::Meta::NOTIFY:
        if (!batch.empty()) deliverBatch(batch);
        updateInteractTime();
        handleNotifyPayload(meta.payload());
        break;
      default:
        break;
    }
  }
  if (!batch.empty()) deliverBatch(batch);
  // Set before the call below, so that DownloadGuard does not close the download a second time.
  downloadGuard.closed = true;
  if (closeDownload(true)) {
    // Nothing of it is confirmed: the queue is pulled from its start once the hold ends, and
    // the connection ends before a frame could confirm it.
    {
      std::lock_guard queues(queueLock_);
      const JID queue(download.queue());
      unreadQueues_.erase(queue.bare());
      heldPulls_.erase(queue.bare());
      waitingQueues_.emplace(queue.bare(), queue);
    }
    log(LOG_ERROR, LOG_AREA_CLIENT, "ChatClient::handleSync download withheld, disconnecting");
    disconnect(ConnectionErrorInfo(ConnIoError));
    return;
  }
  bool pullAgain = false;
  bool syncFinished = false;
  if (download.isLast()) {
    std::lock_guard queues(queueLock_);
    const std::string bare = JID(download.queue()).bare();
    // The order of the tests matters: while nextKey is not 0 the erase is not reached, so a held
    // notice stays on record until the queue's real end.
    if (download.nextKey() == 0 && heldPulls_.erase(bare) > 0 && !pullsHeld_) {
      // A notice came while this pull was under way: the queue stays open for one more pull.
      unreadQueues_[bare] = nowSeconds();
      pullAgain = true;
    } else {
      unreadQueues_.erase(bare);
      // The notice's pull waits for the end of the hold.
      if (pullsHeld_) waitingQueues_.emplace(bare, JID(download.queue()));
    }
    int started = 1;
    // With queues a and b under way, the end of a leaves b in unreadQueues_ and nothing is
    // announced; the end of b empties it and moves the state from 1 to 2. In state 0 or 2 the
    // exchange fails, so the finish is told once, and just after a start.
    syncFinished = unreadQueues_.empty() && offlineSyncState_.compare_exchange_strong(started, 2);
  }
  // The listeners hear the end of the sync after the queue mutex is released: a listener runs
  // under the handler-list mutex and may disconnect, which takes the queue mutex, so holding it
  // here would take the two in the opposite order.
  if (syncFinished) {
    log(LOG_ERROR, LOG_AREA_CLIENT, "notifyOnOfflineMessageSyncFinish()");
    notifyConnectionListeners([](ConnectionListener* l) { l->onOfflineMessageSyncFinish(); });
  }
  if (pullAgain) sendPull(JID(download.queue()), 0);
  // The next key continues the queue where this download ended; being non-zero, it passes the
  // throttle in syncQueue.
  if (download.nextKey() != 0) syncQueue(JID(download.queue()), download.nextKey());
  log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleSync complete");
}

// Hands the messages to the chat handlers and then deletes them, so a handler has to copy what it
// keeps beyond the call. The vector is emptied so that the guard in handleSync does not delete
// them again, and the next messages start a new batch.
void ChatClient::deliverBatch(std::vector<Message*>& batch) {
  log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::notifyChatEvent begin");
  if (shouldUpdateInteractTime(batch)) updateInteractTime();
  forEach(handlerLock_, chatHandlers_,
          [&](ChatHandler* h) { h->handleMessageList(batch, false, std::string()); });
  log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::notifyChatEvent complete");
  for (Message* message : batch) delete message;
  batch.clear();
}

// Tells whether a batch counts as activity. A lone message with a system command does not; two
// such messages in one batch do, since any size other than 1 returns true at once.
bool ChatClient::shouldUpdateInteractTime(const std::vector<Message*>& batch) const {
  if (batch.size() != 1) return true;
  const MessageBody* body = batch.front()->messageBody();
  if (!body || body->type() == MessageBody::READ_ACK || body->type() == MessageBody::DELIVER_ACK) {
    return true;
  }
  auto isSystemCommand = [](const std::string& action) {
    const std::string tenvik = COMMAND_TENVIK_PREFIX;
    const std::string xq = COMMAND_XQ_PREFIX;
    // The action has to be longer than the prefix: one that equals the bare prefix is no system
    // command.
    return (action.size() > tenvik.size() && action.compare(0, tenvik.size(), tenvik) == 0) ||
           (action.size() > xq.size() && action.compare(0, xq.size(), xq) == 0);
  };
  for (const auto& content : body->contents()) {
    if (content->type() == MessageBodyContent::COMMAND && isSystemCommand(content->action())) {
      return false;
    }
  }
  return true;
}

void ChatClient::notifySyncHandler(const SyncDL& download) {
  // Held through the handler's call, so removeSyncHandler on another thread cannot return while
  // the handler is still at work.
  std::lock_guard guard(trackLock_);
  auto it = trackMap_.find(download.metaId());
  if (it == trackMap_.end()) return;
  // Copied, because the erase below makes |it| invalid. An entry without eraseOnAnswer stays, and
  // its handler hears further answers with the same id.
  const TrackStruct entry = it->second;
  if (entry.eraseOnAnswer) trackMap_.erase(it);
  if (!entry.handler) return;
  if (entry.tag < 0) {
    entry.handler->handleSync(download);
  } else {
    entry.handler->handleSync(download, entry.tag);
  }
}

// Operations 1 to 4 each end the connection, with a code that tells the listeners the cause and
// the name of the device concerned. Any other number changes nothing.
void ChatClient::handleStatistic(const Statistics& statistics) {
  log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::handleStatistic begin");
  const std::string device = statistics.getReplaceDeviceName();
  switch (statistics.operation()) {
    case 1:
      disconnect(ConnectionErrorInfo(ConnUserRemoved, device));
      break;
    case 2:
      if (provision_.getSessionId() != statistics.sessionId()) {
        log(LOG_ERROR, LOG_AREA_TRANSPORT,
            "Socket sessionId dosen't match Error: ChatClient::handleStatistic client sessionId:" +
                provision_.getSessionId() + "plexo sessionId:" + statistics.sessionId());
      }
      disconnect(ConnectionErrorInfo(ConnUserLoginAnotherDevice, device,
                                     statistics.getDeviceReason()));
      break;
    case 3:
      disconnect(ConnectionErrorInfo(ConnUserPasswordChanged, device));
      break;
    case 4:
      disconnect(ConnectionErrorInfo(ConnUserKickedByOtherDevice, device));
      break;
    default:
      break;
  }
  log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::handleStatistic complete");
}

void ChatClient::notifyRosterEvent(const RosterMeta& meta) {
  const RosterBody* body = meta.rosterBody();
  if (!body) return;
  // toString() fills the body's own text buffer and so is not const; the cast serves the log text
  // alone.
  auto* text = const_cast<RosterBody*>(body);
  log(LOG_INFO, LOG_AREA_CLIENT,
      body->status() ? "RosterEvent: status code: " + std::to_string(body->status()->statusCode()) +
                           "\n" + text->toString()
                     : "RosterEvent: \n" + text->toString());
  const auto op = static_cast<RosterOperation>(body->operation());
  const JID from = body->from();
  const std::vector<JID>& to = body->to();
  // For user "ann" on resource "phone", an event addressed to ann/tablet alone goes to the
  // multi-device handlers. One addressed to ann without a resource, to ann/phone or to several
  // users goes to the roster handlers.
  if (to.size() == 1 && to.front().userName() == jid().userName() &&
      !to.front().clientResource().empty() &&
      to.front().clientResource() != provision_.resource()) {
    forEach(multiDeviceLock_, multiDeviceHandlers_, [&](MultiDevicesEventHandler* h) {
      h->handleMultiDevicesContactEvent(op, from.userName(), body->rosterVersion());
    });
  } else {
    forEach(handlerLock_, rosterHandlers_, [&](RosterEventHandler* h) {
      h->handleRosterEvent(op, from, body->reason(), body->rosterVersion());
    });
  }
  log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::notifyRosterEvent complete");
}

void ChatClient::notifyMucEvent(const MUCMeta& meta) {
  log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::notifyMucEvent begin");
  const MUCBody* body = meta.body();
  if (!body) {
    log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::notifyMucEvent complete: invalid body");
    return;
  }
  const JID from = body->from();
  // An event from this user may be the result of an operation that a registered MUC started. That
  // MUC is asked first, and an event it accepts goes no further.
  if (from.userName() == jid().userName()) {
    // The registry lock covers the look-up and the call, so a MUC being removed is never called.
    std::lock_guard guard(mucLock_);
    auto it = mucs_.find(body->mucJid().userName());
    if (it != mucs_.end() && it->second->handleMUCOperationResult(*body)) {
      log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::notifyMucEvent complete: operation result");
      return;
    }
  }
  const auto op = static_cast<MUCBody::Operation>(body->operation());
  // An event that names another resource of this user goes to the multi-device handlers. Events
  // from other users, from this resource or without a resource go to the MUC handlers.
  if (!from.userName().empty() && from.userName() == jid().userName() &&
      !from.clientResource().empty() && from.clientResource() != provision_.resource()) {
    std::vector<JID*> tos;
    for (const JID& to : body->tos()) tos.push_back(const_cast<JID*>(&to));
    const std::string room = body->mucJid().userName();
    forEach(multiDeviceLock_, multiDeviceHandlers_, [&](MultiDevicesEventHandler* h) {
      if (body->isThread()) {
        h->handleMultiDevicesThreadEvent(op, body);
      } else {
        h->handleMultiDevicesGroupEvent(op, room, tos);
      }
    });
  } else {
    forEach(handlerLock_, mucHandlers_, [&](MucEventHandler* h) { h->handleMUCOperation(*body); });
  }
  log(LOG_INFO, LOG_AREA_CLIENT, "ChatClient::notifyMucEvent complete");
}

// Cuts the useful part out of a notification as compact JSON. An array "values" takes precedence
// over an object "data": {"data":{"a":1},"values":[2]} gives [2]. With neither, or with a payload
// that is no JSON object, the result is empty.
std::string ChatClient::parserNotifyData(const std::string& payload) const {
  rapidjson::Document document;
  if (!tenvik::XQJsonReader::parse(payload, document) || !document.IsObject()) {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::parserNotifyData parser error");
    return {};
  }
  std::string result;
  auto data = document.FindMember("data");
  if (data != document.MemberEnd() && data->value.IsObject()) result = compactJson(data->value);
  auto values = document.FindMember("values");
  if (values != document.MemberEnd() && values->value.IsArray()) {
    result = compactJson(values->value);
  }
  return result;
}

// Routes a notification by its "type" string. Presence, reaction, roaming and most "conv" handlers
// get the payload as received, while thread, undisturb and pin handlers get the part
// parserNotifyData cuts out. An unknown type is logged and dropped.
void ChatClient::handleNotifyPayload(const std::string& payload) {
  log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleNotifyNamespace begin");
  if (payload.empty()) {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleNotifyNamespace begin payload isempty");
    return;
  }
  rapidjson::Document document;
  if (!tenvik::XQJsonReader::parse(payload, document) || !document.IsObject()) {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleNotifyNamespace parser payload error");
    return;
  }
  auto typeMember = document.FindMember("type");
  if (typeMember == document.MemberEnd() || !typeMember->value.IsString()) {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleNotifyPayload Invalid key-value pair ");
    return;
  }
  const std::string type = tenvik::XQJsonReader::text(typeMember->value);
  const std::string& ownResource = provision_.resource();
  if (type == "presence") {
    // The walk goes over a copy, so a change to the set during a call does not disturb it.
    presenceHandlers_.runLocked([&] {
      for (PresenceEventHandler* h : presenceHandlers_.copy()) h->onReceivePresence(payload);
    });
  } else if (type == "reaction") {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleReactionNotifyData begin");
    forEach(handlerLock_, reactionHandlers_, [&](ReactionHandler* h) { h->handleReactionStr(payload); });
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleReactionNotifyData end");
  } else if (type == "thread") {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleThreadNotifyData begin");
    const std::string data = parserNotifyData(payload);
    forEach(handlerLock_, threadHandlers_, [&](ThreadHandler* h) { h->handleThreadEvent(data); });
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleThreadNotifyData end");
  } else if (type == "undisturb" || type == "user_notification_mute") {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleUndisturbNotifyData begin");
    const std::string data = parserNotifyData(payload);
    forEach(multiDeviceLock_, multiDeviceHandlers_,
            [&](MultiDevicesEventHandler* h) { h->handleMultiDevicesUndisturbEvent(data); });
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleUndisturbNotifyData end");
  } else if (type == "roaming_delete") {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleRoamingDeleteNotifyData begin");
    // Told just when the payload's resource differs from this client's own, that is, for the act
    // of another device. A payload without a resource gives an empty string, which also differs
    // from a non-empty own resource.
    if (dataResource(document) != ownResource) {
      forEach(multiDeviceLock_, multiDeviceHandlers_,
              [&](MultiDevicesEventHandler* h) { h->handleMultiDevicesRoamingDeleteEvent(payload); });
    }
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleRoamingDeleteNotifyData end");
  } else if (type == "conv") {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleConversationNotifyData begin");
    auto data = document.FindMember("data");
    std::string op;
    if (data != document.MemberEnd() && data->value.IsObject()) {
      auto opMember = data->value.FindMember("op");
      if (opMember != data->value.MemberEnd() && opMember->value.IsString()) {
        op = tenvik::XQJsonReader::text(opMember->value);
      }
    }
    // Pin events share the "conv" type but go to the chat handlers. They return before the
    // resource test below, so they are delivered whichever device caused them.
    if (op == "pin" || op == "pin_delete") {
      log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handlePinMessageNotifyData begin");
      const std::string extracted = parserNotifyData(payload);
      forEach(handlerLock_, chatHandlers_, [&](ChatHandler* h) { h->handlePinMessage(extracted); });
      log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handlePinMessageNotifyData end");
      return;
    }
    if (dataResource(document) != ownResource) {
      forEach(multiDeviceLock_, multiDeviceHandlers_,
              [&](MultiDevicesEventHandler* h) { h->handleMultiDevicesConversationEvent(payload); });
    }
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleConversationNotifyData end");
  } else {
    log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleNotifyPayload unrecognized type");
  }
  log(LOG_DEBUG, LOG_AREA_CLIENT, "ChatClient::handleNotifyNamespace complete");
}

}  // namespace tenvik::protocol
