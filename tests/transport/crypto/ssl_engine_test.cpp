// The TLS engine over real peers: `openssl s_server` and `openssl s_client` on loopback, and a
// second engine in memory. Every received byte is fed to the engine one at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/OpenSslProcess.h"
#include "tests/support/OpenSslTool.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "transport/utils/crypto/qmo_ssl_engine.h"
#include "transport/utils/crypto/qmo_ssl_engine_testing.h"

namespace {

using namespace std::chrono_literals;
using xq::test::OpenSslProcess;

constexpr auto kTimeout = 10s;  // generous: a failure shows up as a missing event, never a hang

// One engine and what it reported; the engine's transport is a socket or a byte string.
class Peer {
 public:
  explicit Peer(qmo_ssl_engine_config_t config) {
    config.on_app_data = [](qmo_ssl_engine_t* e, const uint8_t* data, size_t length) {
      Self(e)->received.append(reinterpret_cast<const char*>(data), length);
      if (Self(e)->on_data) Self(e)->on_data();
    };
    config.on_transport_write = [](qmo_ssl_engine_t* e, const uint8_t* data, size_t length) -> size_t {
      Peer* self = Self(e);
      if (self->refusal) return *self->refusal;
      if (self->fd < 0) {
        self->outbox.append(reinterpret_cast<const char*>(data), length);
        return length;
      }
      const ssize_t n = send(self->fd, data, length, MSG_NOSIGNAL);
      if (n > 0) ++self->sends;
      return n > 0 ? static_cast<size_t>(n) : 0;
    };
    config.on_handshake_done = [](qmo_ssl_engine_t* e, int ok, int64_t verify_result) {
      Peer* self = Self(e);
      self->results.emplace_back(ok, verify_result);
      if (self->on_done) self->on_done(ok);
    };
    engine = qmo_ssl_engine_create(&config);
    if (engine) qmo_ssl_engine_set_user_data(engine, this);
  }
  // A server engine presenting the certificate chain |chain| and the private key |key| (PEM);
  // no engine when they do not load.
  Peer(qmo_ssl_engine_config_t config, const std::string& chain, const std::string& key) : Peer(config) {
    if (engine != nullptr && !quaro::utils::crypto::testing::UseServerIdentity(engine, chain, key)) {
      qmo_ssl_engine_destroy(engine);
      engine = nullptr;
    }
  }
  ~Peer() {
    qmo_ssl_engine_destroy(engine);
    if (fd >= 0) close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Feeds |bytes| to the engine one byte at a time.
  void Feed(const std::string& bytes) {
    for (char c : bytes) {
      const auto byte = static_cast<uint8_t>(c);
      qmo_ssl_engine_on_io_read(engine, &byte, 1);
    }
  }

  // Reads the socket into the engine until |done| holds, the peer closes, or the time-out.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return done();
      Feed(std::string(buffer, static_cast<size_t>(n)));
    }
    return true;
  }

  bool Done() const { return !results.empty(); }
  bool Succeeded() const { return !results.empty() && results.front().first == 1; }

  qmo_ssl_engine_t* engine = nullptr;
  int fd = -1;
  int sends = 0;  // writes that sent bytes on |fd|
  std::string outbox;
  std::optional<size_t> refusal;  // when set, what the transport answers every write with
  std::string received;
  std::vector<std::pair<int, int64_t>> results;
  std::function<void(int)> on_done;
  std::function<void()> on_data;

 private:
  static Peer* Self(qmo_ssl_engine_t* e) { return static_cast<Peer*>(qmo_ssl_engine_get_user_data(e)); }
};

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class SslEngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new xqtest::TempDir();
    ca_ = new xq::test::TestCa("XQ TLS Test Root");
    const std::string folder = dir_->path().string();
    root_pem_ = new std::string(ca_->certificate().cert_pem);
    ca_->certificate().WriteTo(folder, "root");
    ca_->Localhost().WriteTo(folder, "localhost");
    ca_->ExpiredLocalhost().WriteTo(folder, "expired");
    ca_->WrongName().WriteTo(folder, "wrong");
  }
  static void TearDownTestSuite() {
    delete root_pem_;
    delete ca_;
    delete dir_;
  }

  // Starts `openssl s_server -rev` (echoes each line reversed) with the certificate |stem|.
  static std::unique_ptr<OpenSslProcess> StartServer(const std::string& stem, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"s_server", "-accept",  "127.0.0.1:0",
                                     "-cert",    dir_->file(stem + ".crt"), "-key", dir_->file(stem + ".key"),
                                     "-rev",     "-naccept", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<OpenSslProcess>(args);
  }

  static qmo_ssl_engine_config_t ClientConfig() {
    qmo_ssl_engine_config_t config{};
    config.client_mode = 1;
    config.min_version = 3;
    config.max_version = 3;
    return config;
  }

  // A server engine in memory, up to TLS |max_version|; its identity is given to the Peer.
  static qmo_ssl_engine_config_t MemoryServerConfig(int max_version) {
    qmo_ssl_engine_config_t config{};
    config.min_version = 3;
    config.max_version = max_version;
    return config;
  }

  // A client trusting the test root and verifying "localhost", up to TLS |max_version|.
  static qmo_ssl_engine_config_t VerifyingClientConfig(int max_version) {
    qmo_ssl_engine_config_t config = ClientConfig();
    config.max_version = max_version;
    config.root_certs = RootCertificates();
    config.root_cert_count = 1;
    config.verify_host = "localhost";
    return config;
  }

  static const char** RootCertificates() {
    static const char* roots[1];
    roots[0] = root_pem_->c_str();
    return roots;
  }

  // Carries bytes between two in-memory engines until |done| holds or ten rounds passed.
  static void Exchange(Peer& client, Peer& server, const std::function<bool()>& done) {
    for (int round = 0; round < 10 && !done(); ++round) {
      std::string to_server;
      std::swap(to_server, client.outbox);
      server.Feed(to_server);
      std::string to_client;
      std::swap(to_client, server.outbox);
      client.Feed(to_client);
    }
  }

  static xqtest::TempDir* dir_;
  static xq::test::TestCa* ca_;
  static std::string* root_pem_;
};
xqtest::TempDir* SslEngineTest::dir_ = nullptr;
xq::test::TestCa* SslEngineTest::ca_ = nullptr;
std::string* SslEngineTest::root_pem_ = nullptr;

struct ClientCase {
  const char* name;
  const char* certificate;  // file stem of the server's certificate
  bool trust_root;
  const char* verify_host;
  bool ignore_verification;
  int max_version;
  int ok;
  int64_t verify_result;
};

class SslEngineClientTest : public SslEngineTest, public testing::WithParamInterface<ClientCase> {};

TEST_P(SslEngineClientTest, HandshakesWithOpensslServer) {
  const ClientCase& c = GetParam();
  auto server = StartServer(c.certificate);
  auto accept = server->WaitForLine("ACCEPT", kTimeout);
  ASSERT_TRUE(accept.has_value()) << server->output();

  qmo_ssl_engine_config_t config = ClientConfig();
  const char* roots[] = {root_pem_->c_str()};
  config.root_certs = c.trust_root ? roots : nullptr;
  config.root_cert_count = c.trust_root ? 1 : 0;
  config.verify_host = c.verify_host;
  config.server_name = "localhost";
  config.ignore_verify = c.ignore_verification ? 1 : 0;
  config.max_version = c.max_version;
  Peer client(config);
  ASSERT_NE(client.engine, nullptr);
  client.fd = ConnectTo(xq::test::AcceptedPort(*accept));
  ASSERT_GE(client.fd, 0);

  ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
  ASSERT_TRUE(client.PumpUntil([&] { return client.Done(); })) << server->output();
  ASSERT_EQ(client.results.size(), 1u);
  EXPECT_EQ(client.results[0], std::make_pair(c.ok, c.verify_result));
  if (!c.ok) return;

  const std::string line = "hello tls\n";
  EXPECT_EQ(qmo_ssl_engine_engine_write(client.engine, reinterpret_cast<const uint8_t*>(line.data()), line.size()),
            static_cast<int>(line.size()));
  EXPECT_TRUE(client.PumpUntil([&] { return client.received == "slt olleh\n"; })) << client.received;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SslEngineClientTest,
    testing::Values(ClientCase{"TrustedLocalhost", "localhost", true, "localhost", false, 3, 1, 0},
                    ClientCase{"IpAddressName", "localhost", true, "127.0.0.1", false, 3, 1, 0},
                    ClientCase{"IpAddressNotNamed", "localhost", true, "127.0.0.2", false, 3, 0, 64},
                    ClientCase{"Tls13", "localhost", true, "localhost", false, 4, 1, 0},
                    ClientCase{"WrongHostAsked", "localhost", true, "other.example", false, 3, 0, 62},
                    ClientCase{"WrongNameCertificate", "wrong", true, "localhost", false, 3, 0, 62},
                    ClientCase{"UntrustedChain", "localhost", false, "localhost", false, 3, 0, 20},
                    ClientCase{"Expired", "expired", true, "localhost", false, 3, 0, 10},
                    ClientCase{"IgnoredVerification", "expired", false, "other.example", true, 3, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslEngineTest, ReportsTheServersFatalAlertOnce) {
  // The server holds an EC key; a client offering only an RSA key-exchange suite gets a
  // handshake_failure alert in reply to its hello.
  auto server = StartServer("localhost");
  auto accept = server->WaitForLine("ACCEPT", kTimeout);
  ASSERT_TRUE(accept.has_value());
  qmo_ssl_engine_config_t config = ClientConfig();
  const char* ciphers[] = {"TLS_NO_SUCH_SUITE", "TLS_RSA_WITH_AES_128_CBC_SHA"};
  config.ciphers = ciphers;
  config.cipher_count = 2;
  Peer client(config);
  client.fd = ConnectTo(xq::test::AcceptedPort(*accept));
  ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
  client.PumpUntil([] { return false; });  // until the server closes
  ASSERT_EQ(client.results.size(), 1u);
  EXPECT_EQ(client.results[0], std::make_pair(0, int64_t{0}));
}

// A client that names a suite the engine's table lacks first and a GCM suite second: the first
// name is skipped, so the hello offers the GCM suite first. The library knows every one of these
// suites (CCM, ARIA, and Camellia with SHA-2); the table has none of them.
TEST_F(SslEngineTest, SkipsSuiteNamesOutsideItsTable) {
  for (const char* name : {"TLS_ECDHE_ECDSA_WITH_AES_128_CCM", "TLS_ECDHE_ECDSA_WITH_ARIA_128_GCM_SHA256",
                           "TLS_ECDHE_ECDSA_WITH_CAMELLIA_128_CBC_SHA256",
                           "TLS_ECDHE_RSA_WITH_CAMELLIA_256_CBC_SHA384"}) {
    SCOPED_TRACE(name);
    auto server = StartServer("localhost");
    auto accept = server->WaitForLine("ACCEPT", kTimeout);
    ASSERT_TRUE(accept.has_value()) << server->output();
    qmo_ssl_engine_config_t config = ClientConfig();
    const char* ciphers[] = {name, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};
    config.ciphers = ciphers;
    config.cipher_count = 2;
    config.ignore_verify = 1;
    Peer client(config);
    client.fd = ConnectTo(xq::test::AcceptedPort(*accept));
    ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
    ASSERT_TRUE(client.PumpUntil([&] { return client.Done(); })) << server->output();
    ASSERT_EQ(client.results.size(), 1u);
    EXPECT_EQ(client.results[0].first, 1);
    auto offered = server->WaitForLine("Client cipher list:", kTimeout);
    ASSERT_TRUE(offered.has_value()) << server->output();
    EXPECT_NE(offered->find("Client cipher list: ECDHE-ECDSA-AES128-GCM-SHA256:"), std::string::npos) << *offered;
  }
}

TEST_F(SslEngineTest, ServesOpensslClient) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  OpenSslProcess client({"s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "-CAfile",
                         dir_->file("root.crt"), "-verify_return_error", "-verify_hostname", "localhost", "-quiet"});
  qmo_ssl_engine_config_t config{};
  config.client_mode = 0;
  config.min_version = 3;
  config.max_version = 3;
  const std::string chain = xq::test::ReadFile(dir_->file("localhost.crt"));
  const std::string key = xq::test::ReadFile(dir_->file("localhost.key"));
  Peer server(config, chain, key);
  ASSERT_NE(server.engine, nullptr);
  server.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(server.fd, 0);
  // Echo every piece of data back in capitals.
  server.on_data = [&] {
    std::string reply = server.received;
    for (auto& ch : reply) ch = static_cast<char>(toupper(ch));
    server.received.clear();
    qmo_ssl_engine_engine_write(server.engine, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  };

  ASSERT_EQ(qmo_ssl_engine_handshake(server.engine), 1);
  ASSERT_TRUE(server.PumpUntil([&] { return server.Done(); })) << client.output();
  EXPECT_EQ(server.results[0], std::make_pair(1, int64_t{0}));
  ASSERT_TRUE(client.Write("ping\n"));
  EXPECT_TRUE(server.PumpUntil([&] { return client.WaitForOutput("PING", 0ms); })) << client.output();
}

// A server engine in memory: the data it sends right when its handshake ends reaches the client
// together with the last handshake records.
TEST_F(SslEngineTest, DeliversDataArrivingWithTheHandshakeWithoutWaiting) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const xq::test::TestCertificate identity = ca_->Localhost();
    Peer server(MemoryServerConfig(version), identity.cert_pem, identity.key_pem);
    ASSERT_NE(server.engine, nullptr);
    const std::string greeting = "greetings from the server";
    server.on_done = [&](int ok) {
      if (ok) {
        qmo_ssl_engine_engine_write(server.engine, reinterpret_cast<const uint8_t*>(greeting.data()),
                                    greeting.size());
      }
    };
    Peer client(VerifyingClientConfig(version));

    // Before the handshake there is nothing to encrypt with.
    EXPECT_EQ(qmo_ssl_engine_engine_write(client.engine, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    EXPECT_TRUE(client.outbox.empty());

    ASSERT_EQ(qmo_ssl_engine_handshake(server.engine), 1);
    ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
    Exchange(client, server, [&] { return !client.received.empty(); });
    EXPECT_TRUE(client.Succeeded());
    EXPECT_TRUE(server.Succeeded());
    EXPECT_EQ(client.received, greeting);
  }
}

// A transport that refuses the encrypted bytes answers with a negative count carried in the size_t
// (-1, or -14 from a link that cannot take them): the write fails, it is not taken as written.
TEST_F(SslEngineTest, AWriteTheTransportRefusesFails) {
  for (int refusal : {-1, -14}) {
    SCOPED_TRACE(refusal);
    const xq::test::TestCertificate identity = ca_->Localhost();
    Peer server(MemoryServerConfig(3), identity.cert_pem, identity.key_pem);
    Peer client(VerifyingClientConfig(3));
    ASSERT_NE(server.engine, nullptr);
    ASSERT_NE(client.engine, nullptr);
    ASSERT_EQ(qmo_ssl_engine_handshake(server.engine), 1);
    ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
    Exchange(client, server, [&] { return client.Done() && server.Done(); });
    ASSERT_TRUE(client.Succeeded());

    client.refusal = static_cast<size_t>(refusal);
    EXPECT_LE(qmo_ssl_engine_engine_write(client.engine, reinterpret_cast<const uint8_t*>("hello"), 5), 0);
  }
}

// A TLS 1.2 server may ask for a new handshake at any time. Its request travels as an encrypted
// handshake record among the application data: the library must read it in its place, or every
// later record would be decrypted with the wrong sequence number and the data after it lost.
TEST_F(SslEngineTest, DeliversDataTheServerSendsAfterAskingForANewHandshake) {
  OpenSslProcess server({"s_server", "-accept", "127.0.0.1:0", "-cert", dir_->file("localhost.crt"), "-key",
                         dir_->file("localhost.key"), "-naccept", "1", "-tls1_2"});
  auto accept = server.WaitForLine("ACCEPT", kTimeout);
  ASSERT_TRUE(accept.has_value());
  Peer client(VerifyingClientConfig(3));
  client.fd = ConnectTo(xq::test::AcceptedPort(*accept));
  ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
  ASSERT_TRUE(client.PumpUntil([&] { return client.Done(); })) << server.output();
  ASSERT_TRUE(client.Succeeded());
  ASSERT_TRUE(server.Write("before\n"));
  ASSERT_TRUE(client.PumpUntil([&] { return client.received.find("before\n") != std::string::npos; }));

  // s_server reads "r" alone on a line as the command to ask for a new handshake. The next line
  // is written once the client has sent its hello and its second flight: it is then read apart
  // from the command and sent after the server's part of the new handshake.
  const int sends = client.sends;
  ASSERT_TRUE(server.Write("r\n"));
  EXPECT_TRUE(client.PumpUntil([&] { return client.sends >= sends + 2; })) << "the server's request went unheard";
  ASSERT_TRUE(server.Write("after\n"));
  EXPECT_TRUE(client.PumpUntil([&] { return client.received.find("after\n") != std::string::npos; }))
      << "received: " << client.received;
  EXPECT_EQ(client.results.size(), 1u);  // no failure reported after the successful handshake
}

// After the handshake a record that fails its integrity check ends the session: the client hears
// of it once, and takes no data afterwards.
TEST_F(SslEngineTest, ReportsACorruptRecordAfterTheHandshakeOnce) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const xq::test::TestCertificate identity = ca_->Localhost();
    Peer server(MemoryServerConfig(version), identity.cert_pem, identity.key_pem);
    Peer client(VerifyingClientConfig(version));
    ASSERT_NE(server.engine, nullptr);
    ASSERT_NE(client.engine, nullptr);
    ASSERT_EQ(qmo_ssl_engine_handshake(server.engine), 1);
    ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
    Exchange(client, server, [&] { return client.Done() && server.Done(); });
    ASSERT_TRUE(client.Succeeded());
    ASSERT_TRUE(server.Succeeded());
    client.outbox.clear();
    server.outbox.clear();

    const auto send = [&server](const std::string& text) {
      qmo_ssl_engine_engine_write(server.engine, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      std::string record;
      std::swap(record, server.outbox);
      return record;
    };
    client.Feed(send("first"));
    EXPECT_EQ(client.received, "first");

    std::string corrupt = send("second");
    ASSERT_FALSE(corrupt.empty());
    corrupt.back() = static_cast<char>(corrupt.back() ^ 0x01);
    client.Feed(corrupt);
    client.Feed(send("third"));
    EXPECT_EQ(client.received, "first");
    ASSERT_EQ(client.results.size(), 2u);
    EXPECT_EQ(client.results[1], std::make_pair(0, int64_t{0}));
  }
}

TEST_F(SslEngineTest, CanBeDestroyedFromItsOwnCallback) {
  qmo_ssl_engine_config_t config = ClientConfig();
  auto* peer = new Peer(config);
  peer->on_done = [&](int) {
    qmo_ssl_engine_destroy(peer->engine);
    peer->engine = nullptr;
  };
  ASSERT_EQ(qmo_ssl_engine_handshake(peer->engine), 1);
  // A fatal alert ends the handshake; the callback destroys the engine inside the call.
  const uint8_t alert[] = {21, 3, 3, 0, 2, 2, 40};
  qmo_ssl_engine_t* engine = peer->engine;
  qmo_ssl_engine_on_io_read(engine, alert, sizeof(alert));
  EXPECT_EQ(peer->results.size(), 1u);
  delete peer;
}

TEST_F(SslEngineTest, KeepsReportingAFatalAlertAndTakesNoMoreBytes) {
  Peer client(ClientConfig());
  ASSERT_EQ(qmo_ssl_engine_handshake(client.engine), 1);
  client.Feed(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
  EXPECT_EQ(client.results.size(), 1u);
  client.Feed(std::string("\x16\x03\x03\x00\x00", 5));
  EXPECT_EQ(client.results.size(), 6u);  // once per later call
  for (const auto& result : client.results) EXPECT_EQ(result, std::make_pair(0, int64_t{0}));
}

TEST(SslEngineConfig, RefusesUnknownVersions) {
  for (auto [min, max] : std::vector<std::pair<int, int>>{{-1, 3}, {0, 5}}) {
    qmo_ssl_engine_config_t config{};
    config.client_mode = 1;
    config.min_version = min;
    config.max_version = max;
    EXPECT_EQ(qmo_ssl_engine_create(&config), nullptr);
  }
  qmo_ssl_engine_t* defaults = qmo_ssl_engine_create(nullptr);
  EXPECT_NE(defaults, nullptr);
  qmo_ssl_engine_destroy(defaults);
  EXPECT_EQ(qmo_ssl_engine_handshake(nullptr), 0);
  EXPECT_EQ(qmo_ssl_engine_on_io_read(nullptr, nullptr, 0), 0);
  EXPECT_EQ(qmo_ssl_engine_get_user_data(nullptr), nullptr);
}

}  // namespace
