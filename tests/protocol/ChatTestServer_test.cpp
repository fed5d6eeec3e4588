// The loopback chat server against a raw-socket client that speaks through the client's own
// frame codec: logins, the key exchange, message exchange, paging and scripted answers.
#include "tests/support/ChatTestServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>

#include "protocol/CompressionZlib.h"
#include "protocol/Message.h"
#include "protocol/Parser.h"
#include "protocol/Plexo.h"
#include "protocol/StatisticsBody.h"
#include "tests/protocol/GcmCryptoHandler.h"
#include "tests/support/TestCertificates.h"

namespace tenvik::protocol::test {
namespace {

using tenvik::test::ChatTestServer;
// Longest wait for one poll in next() and for the server's waitUntil checks, so a missing answer
// becomes a failed expectation instead of a hung test.
constexpr std::chrono::milliseconds kTimeout{5000};

// One received record, kept by value after the parser's call.
struct Received {
  // Collector's own numbering: 0 sync, 1 unread, 2 notice, 3 provision. A parse failure is stored
  // as -1, and next() returns -2 when it has no record to give.
  int command = -1;
  std::string bytes;  // the record serialised again
  // The ConnectionError of a parse failure. It is 0 for a real record and also for the -2 result,
  // so command has to be read along with it.
  int failure = 0;
};

// Turns the parser's callbacks into one queue in arrival order. Every record is kept as bytes, so
// a test can read it as a plain protobuf message after the callback's argument is gone.
class Collector : public CommandHandler {
 public:
  void handleSync(const SyncDL& record) override { add(0, record.serialize2String()); }
  void handleUnread(const UnreadDL& record) override { add(1, record.pb().SerializeAsString()); }
  void handleNotice(const Notice& record) override { add(2, record.pb().SerializeAsString()); }
  void handleProvision(const Provision& record) override { add(3, record.serialize2String()); }
  // Failures join the same queue as records, so a test sees a bad frame at its place in the stream
  // through next().
  void handleParseFailure(ConnectionError error) override { records.push_back({-1, "", error}); }
  void add(int command, std::string bytes) { records.push_back({command, std::move(bytes), 0}); }
  // One feed can complete several records. They wait here and later next() calls hand them out
  // before the socket is read again.
  std::deque<Received> records;
};

// A blocking client on a raw socket (optionally TLS) that frames with Plexo and reads with Parser.
class RawClient {
 public:
  // A null certificate means plain TCP. The constructor does not throw or assert on a failed
  // connect or handshake; connected() tells the result.
  RawClient(uint16_t port, const std::string* trustedCertificatePem = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_ && trustedCertificatePem) connected_ = startTls(*trustedCertificatePem);
  }
  ~RawClient() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is needed with TLS as well as without.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // A copy would free the same TLS objects and close the same descriptor twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  GcmCryptoHandler& crypto() { return crypto_; }

  // An empty password or token is left out of the record, which lets a test log in with either one
  // or with neither. A non-empty serverKey switches the login to AES-GCM and sends the symmetric
  // key wrapped with that RSA public key. It may be called again on the same connection, as the
  // key exchange does.
  void login(const std::string& user, const std::string& password, const std::string& token = {},
             const std::string& serverKey = {}) {
    Provision record;
    record.setDeviceUuid("uuid-" + user);
    record.setActionVersion("v3.0");
    if (!password.empty()) record.setPassword(password);
    // The token travels inside a small JSON object, so tok-a is sent as {"token":"tok-a"}. It is
    // inserted without escaping, so it must not contain quotes or backslashes.
    if (!token.empty()) record.setAuthToken("{\"token\":\"" + token + "\"}");
    const EncryptType type = serverKey.empty() ? ENCRYPT_NONE : ENCRYPT_AES_GCM;
    record.setEncryptType(type);
    // Comes before the key is wrapped and the frame serialised, because both use this same
    // handler. It also runs for ENCRYPT_NONE, so a repeated login sets the type anew.
    crypto_.initSymmetricEncrypt(type);
    Plexo plexo(record, JID(user, "app", "chat.tenvik.io", "dev"), Provision::COMPRESS_NONE);
    plexo.setEncryptType(type);
    if (!serverKey.empty()) plexo.setEncryptKey(crypto_.encryptByRSAPublicKey(serverKey));
    write(plexo.serialize2String(&zlib_, &crypto_));
  }
  void ping() { write(Plexo(UnreadUL(), Provision::COMPRESS_ZLIB).serialize2String(&zlib_, &crypto_)); }
  void upload(const Meta& meta) { sync(SyncUL(meta)); }
  void pull(const pb::JID& queue, uint64_t key) { sync(SyncUL(JID(queue), key)); }
  // Results are not checked: a lost connection shows up in the following next(). MSG_NOSIGNAL
  // keeps a send to a closed peer from raising SIGPIPE, which would end the whole test process.
  void write(const std::string& bytes) {
    if (ssl_) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }

  // The next record received, or a record with command -2 when the connection ends first.
  Received next() {
    // A read may bring part of a frame, one record or several, so reading goes on until the
    // collector holds something. The time limit applies to each poll and starts afresh after every
    // partial read.
    while (collector_.records.empty()) {
      pollfd fds{fd_, POLLIN, 0};
      // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll alone could
      // wait for data that is at hand. A time-out or poll error returns -2 just like a closed
      // connection.
      if (!(ssl_ && SSL_pending(ssl_) > 0) && ::poll(&fds, 1, kTimeout.count()) <= 0) {
        return {-2, "", 0};
      }
      char buffer[65536];
      const int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                         : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      // Zero is an orderly close and a negative value an error such as a reset; both count as the
      // end of the connection.
      if (n <= 0) return {-2, "", 0};
      // The explicit length keeps zero bytes inside binary frames. Parser, codec and cipher are
      // members, so their state lasts from one read to the next.
      parser_.feed(std::string(buffer, static_cast<size_t>(n)), &zlib_, &crypto_);
    }
    Received record = collector_.records.front();
    collector_.records.pop_front();
    return record;
  }

 private:
  void sync(const SyncUL& body) {
    Plexo plexo(body, Provision::COMPRESS_ZLIB);
    // The presence of a key decides the type, so uploads and pulls follow whatever the last login
    // set up without the test having to say so.
    plexo.setEncryptType(crypto_.key().empty() ? ENCRYPT_NONE : ENCRYPT_AES_GCM);
    write(plexo.serialize2String(&zlib_, &crypto_));
  }
  // Trusts just the given certificate, since a new context loads no default authorities. Returns
  // true when the handshake succeeds, which includes the chain and host name checks.
  bool startTls(const std::string& pem) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The store takes its own reference, so the local one is released right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert);
    X509_free(cert);
    // An OpenSSL client does not verify by default; without this the handshake would succeed with
    // a certificate that is not trusted.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The socket goes to the loopback address, but the certificate is checked against this name,
    // so it must be issued for localhost.
    SSL_set1_host(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  LogSink sink_;
  Collector collector_;
  CompressionZlib zlib_;
  GcmCryptoHandler crypto_;
  // Declared last because it is given the collector and the log sink: members are built in order
  // and destroyed in reverse, so both outlive the parser.
  Parser parser_{&collector_, sink_};
};

// Uses EXPECT because an ASSERT macro cannot be used in a function that returns a value. A record
// of the wrong kind fails the test, but its bytes are still parsed and the caller carries on.
pb::Provision provisionOf(const Received& record) {
  pb::Provision answer;
  EXPECT_EQ(record.command, 3);
  answer.ParseFromString(record.bytes);
  return answer;
}

pb::CommSyncDL syncOf(const Received& record) {
  pb::CommSyncDL download;
  EXPECT_EQ(record.command, 0);
  download.ParseFromString(record.bytes);
  return download;
}

// The body names alice as its sender whoever uploads the message, so tests about the sender look
// at the meta's from field instead.
std::unique_ptr<Message> textTo(const std::string& to, const std::string& text) {
  auto content = std::make_unique<MessageBodyContent>(MessageBodyContent::TEXT);
  content->setText(text);
  auto body = std::make_unique<MessageBody>(MessageBody::CHAT, JID("alice"), JID(to),
                                            std::move(content));
  return std::make_unique<Message>(JID(to), std::move(body), 0);
}

class ChatTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }
  // SetUp has already started a server with default options. A test that needs others calls this
  // again, which replaces that server, so ports and keys must be read after the call.
  void startWith(ChatTestServer::Options options) {
    server = std::make_unique<ChatTestServer>(options);
    server->addUser("alice", "pw-a", "tok-a");
    server->addUser("bob", "pw-b");
    ASSERT_TRUE(server->start());
  }
  std::unique_ptr<ChatTestServer> server;
};

TEST_F(ChatTestServerTest, TwoUsersLogInAndExchangeAMessage) {
  RawClient alice(server->port());
  RawClient bob(server->port());
  alice.login("alice", "pw-a");
  bob.login("bob", "", "");  // wrong: no credentials
  EXPECT_EQ(provisionOf(bob.next()).status().reason(),
            "Sorry, token or password does not match login info");
  // A refused login leaves the connection open, so the second attempt goes over the same socket.
  bob.login("bob", "pw-b");
  const pb::Provision welcome = provisionOf(alice.next());
  EXPECT_EQ(welcome.status().error_code(), pb::Status::OK);
  EXPECT_FALSE(welcome.resource().empty());
  EXPECT_EQ(welcome.compress_type(0), pb::Provision::COMPRESS_ZLIB);
  EXPECT_EQ(provisionOf(bob.next()).status().error_code(), pb::Status::OK);

  auto message = textTo("bob", "hello bob");
  alice.upload(*message);
  const pb::CommSyncDL ack = syncOf(alice.next());
  EXPECT_EQ(ack.status().error_code(), pb::Status::OK);
  EXPECT_EQ(ack.meta_id(), message->messageId());
  EXPECT_NE(ack.server_id(), 0u);

  // Bob's welcome was read before the upload, so the next record must be the notice. It names the
  // queue, called after the sender, and the message itself has to be pulled.
  Received notice = bob.next();
  ASSERT_EQ(notice.command, 2);
  pb::CommNotice parsedNotice;
  parsedNotice.ParseFromString(notice.bytes);
  EXPECT_EQ(parsedNotice.queue().name(), "alice");
  bob.pull(parsedNotice.queue(), 0);
  const pb::CommSyncDL download = syncOf(bob.next());
  ASSERT_EQ(download.metas_size(), 1);
  EXPECT_TRUE(download.is_last());
  Message received(download.metas(0));
  ASSERT_NE(received.messageBody(), nullptr);
  EXPECT_EQ(received.messageBody()->contents()[0]->text(), "hello bob");
  EXPECT_EQ(received.from().userName(), "alice");
  // The receiver sees the id the server assigned, while the acknowledgement's meta_id gave alice
  // her own id back. That pair lets a sender match the two.
  EXPECT_EQ(received.messageId(), ack.server_id());
}

TEST_F(ChatTestServerTest, RepeatedMetaIdOfOneSenderIsAnsweredWithTheFirstServerIdAndQueuedOnce) {
  RawClient alice(server->port());
  RawClient bob(server->port());
  alice.login("alice", "pw-a");
  bob.login("bob", "pw-b");
  ASSERT_EQ(provisionOf(alice.next()).status().error_code(), pb::Status::OK);
  ASSERT_EQ(provisionOf(bob.next()).status().error_code(), pb::Status::OK);

  auto message = textTo("bob", "only once");
  alice.upload(*message);
  const pb::CommSyncDL first = syncOf(alice.next());
  alice.upload(*message);  // a second transmission after a lost acknowledgement
  const pb::CommSyncDL second = syncOf(alice.next());
  EXPECT_EQ(second.status().error_code(), pb::Status::OK);
  EXPECT_EQ(second.server_id(), first.server_id());
  EXPECT_EQ(server->duplicateUploads(), 1);
  // Bob has not pulled anything, so a message queued twice would show here as 2.
  EXPECT_EQ(server->queuedCount("bob"), 1u);

  // Another sender may use the same meta id: that is another message.
  auto fromBob = textTo("alice", "mine");
  // Forces the same id from a different sender. The duplicate counter must stay at 1 and the
  // server id must differ, which shows that duplicates are recognised per sender.
  fromBob->setMetaId(message->messageId());
  bob.upload(*fromBob);
  Received answer = bob.next();
  while (answer.command == 2) answer = bob.next();  // the notice of alice's message
  EXPECT_NE(syncOf(answer).server_id(), first.server_id());
  EXPECT_EQ(server->duplicateUploads(), 1);
}

TEST_F(ChatTestServerTest, TokenLoginAndUnknownUser) {
  RawClient alice(server->port());
  alice.login("alice", "", "tok-a");
  EXPECT_EQ(provisionOf(alice.next()).status().error_code(), pb::Status::OK);
  RawClient carol(server->port());
  carol.login("carol", "x");
  const pb::Provision refused = provisionOf(carol.next());
  EXPECT_EQ(refused.status().error_code(), pb::Status::FAIL);
  EXPECT_EQ(refused.status().reason(), "Sorry, user not found");
}

TEST_F(ChatTestServerTest, KeyExchangeThenEncryptedTraffic) {
  ChatTestServer::Options options;
  options.requireEncryption = true;
  startWith(options);
  RawClient alice(server->port());
  // The first login offers no encryption and is answered with ENCRYPT_ENABLE and the server's
  // public key. The second, on the same connection, wraps the client's key with it.
  alice.login("alice", "pw-a");
  const pb::Provision enable = provisionOf(alice.next());
  ASSERT_EQ(enable.status().error_code(), pb::Status::ENCRYPT_ENABLE);
  ASSERT_EQ(enable.encrypt_key(), server->keys().publicKeyPem);

  alice.login("alice", "pw-a", "", enable.encrypt_key());
  EXPECT_EQ(provisionOf(alice.next()).status().error_code(), pb::Status::OK);
  alice.ping();
  const Received pong = alice.next();
  ASSERT_EQ(pong.command, 1);  // decrypted by the client's cipher with the shared key and AAD
  pb::CommUnreadDL unread;
  ASSERT_TRUE(unread.ParseFromString(pong.bytes));
  EXPECT_EQ(unread.status().error_code(), pb::Status::OK);

  auto message = textTo("bob", std::string(3000, 'x'));
  alice.upload(*message);
  EXPECT_EQ(syncOf(alice.next()).meta_id(), message->messageId());
  ASSERT_EQ(server->uploads().size(), 1u);
  EXPECT_EQ(server->uploads()[0].payload(), message->payload());
}

TEST_F(ChatTestServerTest, WrongWrappedKeyGetsDecryptFailure) {
  RawClient alice(server->port());
  xq::test::CertificateSpec other;
  other.common_name = "other";
  // The wrapping is RSA, so the foreign certificate needs an RSA key too. The server does not hold
  // its private half and cannot recover the symmetric key; it answers with an encrypt key, as in
  // the normal exchange.
  other.rsa_key = true;
  alice.login("alice", "pw-a", "",
              ChatTestServer::publicKeyOf(xq::test::SelfSigned(other).key_pem));
  const pb::Provision answer = provisionOf(alice.next());
  EXPECT_EQ(answer.status().error_code(), pb::Status::DECRYPT_FAILURE);
  EXPECT_FALSE(answer.encrypt_key().empty());
}

TEST_F(ChatTestServerTest, OfflineQueueIsPulledPageByPage) {
  ChatTestServer::Options options;
  options.pageSize = 2;
  startWith(options);
  for (int i = 0; i < 5; ++i) {
    pb::Meta meta = textTo("bob", "m" + std::to_string(i))->pb();
    // These messages go straight to deliver without a logged-in sender's connection, so the sender
    // is set by hand. With one sender all five land in a single queue, reported below as one
    // unread entry with n = 5.
    meta.mutable_from()->set_name("alice");
    server->deliver("bob", meta);
  }
  EXPECT_EQ(server->queuedCount("bob"), 5u);
  RawClient bob(server->port());
  bob.login("bob", "pw-b");
  provisionOf(bob.next());
  bob.ping();
  pb::CommUnreadDL unread;
  unread.ParseFromString(bob.next().bytes);
  ASSERT_EQ(unread.unread_size(), 1);
  EXPECT_EQ(unread.unread(0).n(), 5u);

  // Key 0 starts at the head of the queue, and each page's next_key asks for the following one.
  // Five messages with a page size of 2 give pages of 2, 2 and 1, the third marked as last.
  uint64_t key = 0;
  std::vector<int> pageSizes;
  while (true) {
    bob.pull(unread.unread(0).queue(), key);
    const pb::CommSyncDL page = syncOf(bob.next());
    pageSizes.push_back(page.metas_size());
    if (page.is_last()) break;
    key = page.next_key();
    // Zero is the starting key, so getting it back would not move the pull forward; stopping here
    // also avoids an endless loop.
    ASSERT_NE(key, 0u);
  }
  EXPECT_EQ(pageSizes, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(server->queuedCount("bob"), 0u);
}

// One row of the login table. The name becomes part of the test's name, so it may hold only
// letters and digits and must be unique.
struct ScriptedCase {
  const char* name;
  int code;
  const char* reason;
};

class ScriptedLogin : public ChatTestServerTest, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedLogin, AnswersWithTheScriptedStatus) {
  server->setLoginScript([](const ChatTestServer::LoginRequest& request) {
    ChatTestServer::LoginReply reply;
    reply.errorCode = GetParam().code;
    reply.reason = GetParam().reason;
    // The address is just data to be echoed in the status; the client never connects to it. For
    // the other codes the list stays empty, matching the count of 0 checked below.
    if (reply.errorCode == pb::Status::REDIRECT) reply.redirects = {{"10.0.0.1", 5223}};
    EXPECT_EQ(request.password, "pw-a");
    return reply;
  });
  RawClient alice(server->port());
  alice.login("alice", "pw-a");
  const pb::Provision answer = provisionOf(alice.next());
  EXPECT_EQ(answer.status().error_code(), GetParam().code);
  EXPECT_EQ(answer.status().reason(), GetParam().reason);
  EXPECT_EQ(answer.status().redirect_info_size(), GetParam().code == pb::Status::REDIRECT ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    LoginTable, ScriptedLogin,
    ::testing::Values(ScriptedCase{"Fail", 1, "Sorry, token expired"},
                      ScriptedCase{"Unauthorized", 2, ""}, ScriptedCase{"WrongParameter", 4, "x"},
                      ScriptedCase{"Redirect", 5, ""}, ScriptedCase{"PermissionDenied", 7, "limit"},
                      ScriptedCase{"BindAnotherDevice", 11, ""}, ScriptedCase{"Forbidden", 12, ""},
                      ScriptedCase{"TooManyDevices", 13, ""}, ScriptedCase{"EncryptDisable", 16, ""},
                      ScriptedCase{"ResourceChanged", 20, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatTestServerTest, ScriptedDropAndMissingStatus) {
  // One script serves both users and picks the behaviour by name: alice's connection is dropped
  // without an answer, bob gets a provision whose status field is absent.
  server->setLoginScript([](const ChatTestServer::LoginRequest& request) {
    ChatTestServer::LoginReply reply;
    reply.drop = request.user == "alice";
    reply.omitStatus = request.user == "bob";
    return reply;
  });
  RawClient alice(server->port());
  alice.login("alice", "pw-a");
  EXPECT_EQ(alice.next().command, -2);
  RawClient bob(server->port());
  bob.login("bob", "pw-b");
  EXPECT_FALSE(provisionOf(bob.next()).has_status());
}

TEST_F(ChatTestServerTest, ScriptedDelaysHoldTheAnswersBack) {
  constexpr std::chrono::milliseconds kDelay{150};
  server->setLoginScript([&](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.delay = kDelay;
    return reply;
  });
  // Separate from the delay in the login reply: that one holds back the provision, this one the
  // pong. Together they give at least 150 + 150 = 300 ms.
  server->setReplyDelay(kDelay);
  RawClient alice(server->port());
  const auto start = std::chrono::steady_clock::now();
  alice.login("alice", "pw-a");
  EXPECT_EQ(provisionOf(alice.next()).status().error_code(), pb::Status::OK);
  alice.ping();
  EXPECT_EQ(alice.next().command, 1);
  // Only a lower bound is checked, so a slow machine cannot fail the test. The clock was started
  // before the login was sent, so both delays fall inside the span.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kDelay);
}

TEST_F(ChatTestServerTest, RefusedConnectionsCloseAtOnce) {
  server->setRefuseConnections(true);
  // connected() is not checked, because the TCP connect may succeed before the server closes. The
  // login may then be written to a closed socket, and the test relies on next() reporting the end.
  RawClient alice(server->port());
  alice.login("alice", "pw-a");
  EXPECT_EQ(alice.next().command, -2);
}

TEST_F(ChatTestServerTest, PushesKicksRedirectsAndRawFrames) {
  RawClient alice(server->port());
  alice.login("alice", "pw-a");
  provisionOf(alice.next());
  ASSERT_TRUE(server->waitUntil([&] { return server->isOnline("alice"); }, kTimeout));

  // The kick arrives as a sync download with one statistic meta. It does not close the connection
  // here: the redirect and the raw frame that follow use the same one.
  ASSERT_TRUE(server->kick("alice", StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, "phone", "why"));
  const pb::CommSyncDL kick = syncOf(alice.next());
  ASSERT_EQ(kick.metas_size(), 1);
  EXPECT_EQ(kick.metas(0).ns(), pb::Meta::STATISTIC);
  StatisticsBody body(kick.metas(0).payload());
  EXPECT_EQ(body.operation(), StatisticsBody::USER_LOGIN_ANOTHER_DEVICE);
  EXPECT_EQ(body.getReplaceDeviceName(), "phone");

  // A redirect pushed after login comes as an unread record with its status filled in, not as a
  // provision like a redirect at login.
  ASSERT_TRUE(server->redirect("alice", "10.1.1.1", 6000));
  pb::CommUnreadDL redirect;
  redirect.ParseFromString(alice.next().bytes);
  EXPECT_EQ(redirect.status().error_code(), pb::Status::REDIRECT);
  EXPECT_EQ(redirect.status().redirect_info(0).port(), 6000u);

  // The length is given explicitly because a literal of zero bytes would make an empty string.
  // Four zero bytes are no valid frame, so the parser reports ConnIoError.
  ASSERT_TRUE(server->sendRaw("alice", std::string(4, '\0')));
  EXPECT_EQ(alice.next().failure, ConnIoError);

  server->dropConnections("alice");
  EXPECT_EQ(alice.next().command, -2);
  // The server notices the closed connection in its own time, so the offline state is waited for
  // rather than checked at once.
  EXPECT_TRUE(server->waitUntil([&] { return !server->isOnline("alice"); }, kTimeout));
}

TEST_F(ChatTestServerTest, ServesLoginOverTls) {
  ChatTestServer::Options options;
  options.tls = true;
  startWith(options);
  // The server's own certificate is the client's single trust anchor. It is read after startWith,
  // so it belongs to the running TLS server and not to the one from SetUp.
  RawClient alice(server->port(), &server->keys().certificatePem);
  ASSERT_TRUE(alice.connected());
  alice.login("alice", "pw-a");
  EXPECT_EQ(provisionOf(alice.next()).status().error_code(), pb::Status::OK);
  alice.ping();
  EXPECT_EQ(alice.next().command, 1);
}

}  // namespace
}  // namespace tenvik::protocol::test
