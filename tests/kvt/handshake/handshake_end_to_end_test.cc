/*
 * Runs whole handshakes between a client and a server endpoint that share one virtual event loop
 * and one in-memory link, and checks what each side reports. A typical test builds both ends,
 * calls Connect to queue the client hello, then pumps the link until the exchange settles. Link
 * filters drop or rewrite datagrams on the way, and advancing the loop fires timeouts and resends
 * without real waiting. Results are read from the finished and error lists of the endpoints and
 * from the link's record of sent datagrams. Derived fixtures add a cached server config for
 * zero-RTT starts and a certificate chain for proofs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt/crypto/cert_holder.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/handshake/handshake_tags.h"
#include "kvt/protocol/close_frame.h"
#include "kvt/protocol/data_packet.h"
#include "tests/kvt/handshake/fake_zero_rtt_helper.h"
#include "tests/kvt/handshake/handshake_endpoint.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/test_proof_source.h"
#include "tests/support/TestCertificates.h"
#include "transport/utils/crypto/root_certificates.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Parses a datagram of the link as a handshake packet; false for data datagrams.
bool AsHandshakePacket(const FakeLink::Datagram& datagram, InitialPacket* packet) {
  // The low bit of the first byte marks a data packet, so a datagram starting with 0x01 is turned
  // away here. The empty check has to come first because the next operand reads byte 0.
  if (datagram.bytes.empty() || (datagram.bytes[0] & 0x01) != 0) return false;
  memory::MemSlice slice(memory::MemBuf::Create(datagram.bytes.data(), static_cast<uint32_t>(datagram.bytes.size())),
                         static_cast<uint32_t>(datagram.bytes.size()));
  return packet->SerializeFrom(slice);
}

// Seals a data packet carrying |text| numbered |number| with |from| and opens it with |to|.
std::string CarryDataPacket(const CrypterPair* from, const CrypterPair* to, PacketNumber number,
                            const std::string& text) {
  // A close frame serves as the carrier because its detail string takes any text and can be read
  // back after opening. Each failing stage returns its own text in angle brackets, so the caller's
  // single EXPECT_EQ shows which stage went wrong.
  DataPacket packet(number, 1400, from);
  EXPECT_TRUE(packet.AddFrame(CloseFrame(0, ErrorCode::kNoError, text)));
  memory::MemSliceSpan span;
  if (!packet.SerializeTo(&span, 0)) return "<not sealed>";
  const std::vector<uint8_t> wire = span.ToRawBuffer();
  // The wire bytes are searched before opening them. Crypters that passed the text through
  // unchanged on both sides would still complete the round trip, and only this search would
  // notice.
  if (std::string(wire.begin(), wire.end()).find(text) != std::string::npos) return "<sent in the clear>";
  DataPacket received(to);
  memory::MemSlice slice(memory::MemBuf::Create(wire.data(), static_cast<uint32_t>(wire.size())),
                         static_cast<uint32_t>(wire.size()));
  if (!received.SerializeFrom(slice) || received.close_frames().size() != 1) return "<not opened>";
  return received.close_frames()[0].detail();
}

// Holds the loop, the link and the two endpoints of a handshake. Nothing is connected on
// construction: a test first calls Make, or builds the endpoints itself when it needs constructor
// arguments that Make does not pass on.
class HandshakeTest : public ::testing::Test {
 protected:
  // Builds both ends with fixed numbers. The new endpoint is constructed before the assignment
  // destroys the old one, so a test that calls this twice resets both pointers first; otherwise
  // two endpoints with the same numbers would exist on the link at once.
  void Make(const KvtConfig& client_config, const KvtConfig& server_config, CertHolder* client_holder = nullptr) {
    client_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 1, 11, client_config, client_holder);
    client_->set_serve(false);
    server_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 2, 22, server_config);
  }

  // Members are destroyed in reverse order of declaration, so the endpoints go before the link and
  // the loop whose pointers they were given. Keep the loop and the link declared above them.
  VirtualEventLoop loop_;
  FakeLink link_;
  SentinelLoop sentinels_;  // for a server with worker threads; outlives the endpoints
  std::unique_ptr<HandshakeEndpoint> client_;
  std::unique_ptr<HandshakeEndpoint> server_;
};

// The key exchange and cipher that the client is configured with; the server side of the suite
// test keeps its default encrypted configuration.
struct SuiteCase {
  KvtTag key_exchange;
  KvtTag aead;
};

class CipherSuiteTest : public HandshakeTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(CipherSuiteTest, ClientAndServerAgreeOnKeysAndExchangeEncryptedPackets) {
  // Only the client's configuration varies. The server has to follow the offered pair, so a pair
  // that works only when both ends are configured alike would fail here.
  Make(EncryptedConfig(GetParam().key_exchange, GetParam().aead), EncryptedConfig());
  ASSERT_TRUE(client_->Connect(*server_));
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
  const auto& client = client_->finished()[0];
  const auto& server = server_->finished()[0];
  EXPECT_EQ(client.type, HandshakeType::kOneRtt);
  EXPECT_EQ(server.type, HandshakeType::kOneRtt);
  EXPECT_EQ(client.info.perspective, Perspective::kClient);
  EXPECT_EQ(server.info.perspective, Perspective::kServer);
  // The numbers are compared crosswise: what one side calls its own first packet number must be
  // what the other side expects from its peer. The IsInitialized check below rules out a match
  // between two numbers that were never set.
  EXPECT_EQ(client.info.self_initial_packet_number, server.info.peer_initial_packet_number);
  EXPECT_EQ(server.info.self_initial_packet_number, client.info.peer_initial_packet_number);
  EXPECT_TRUE(client.info.self_initial_packet_number.IsInitialized());
  ASSERT_TRUE(client.crypters && server.crypters);
  // Both directions are tried, each with the sender's own first packet number. Keys that agree in
  // one direction only would pass the first check and fail the second.
  EXPECT_EQ(CarryDataPacket(client.crypters.get(), server.crypters.get(), client.info.self_initial_packet_number,
                            "from the client"),
            "from the client");
  EXPECT_EQ(CarryDataPacket(server.crypters.get(), client.crypters.get(), server.info.self_initial_packet_number,
                            "from the server"),
            "from the server");
  EXPECT_EQ(client.writer->remote(), server_->address());
  EXPECT_EQ(server.writer->remote(), client_->address());
  EXPECT_TRUE(client_->errors().empty());
  EXPECT_TRUE(server_->errors().empty());
}

// Three key exchanges times two ciphers give six cases. The test name joins both tags because
// either one alone repeats, and gtest requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Suites, CipherSuiteTest,
                         ::testing::Values(SuiteCase{kTIDH, kTAES}, SuiteCase{kTIDH, kAESG}, SuiteCase{kMECC, kTAES},
                                           SuiteCase{kMECC, kAESG}, SuiteCase{kP256, kTAES}, SuiteCase{kP256, kAESG}),
                         [](const auto& info) {
                           return KvtTagToString(info.param.key_exchange) + KvtTagToString(info.param.aead);
                         });

TEST_F(HandshakeTest, WithKeyExchangeWorkersTheServerHelloWaitsForTheWorkersAnswer) {
  KvtConfig server_config = EncryptedConfig();
  server_config.crypto_config->key_exchange_thread_num = 2;
  Make(EncryptedConfig(kMECC), server_config);
  // The sentinel loop is installed before the hello goes out, because the worker's answer comes
  // back through it. Pumping the link alone leaves the server silent, which the checks after the
  // first Pump establish.
  server_->platform()->set_sentinel_loop(&sentinels_);
  ASSERT_TRUE(client_->Connect(*server_));
  link_.Pump();
  ASSERT_NE(server_->helper().key_exchange_manager(), nullptr);
  ASSERT_TRUE(server_->helper().key_exchange_manager()->AsyncSupport());
  const size_t sent_before_answer = link_.sent().size();
  // Only the client hello's copies: the server's key is still being computed.
  for (const auto& datagram : link_.sent()) EXPECT_EQ(datagram.from, client_->address());

  // Growth of the sent count past the earlier snapshot is the sign that the server has answered.
  // The following Pump then delivers that answer and the rest of the exchange.
  ASSERT_TRUE(sentinels_.RunUntil([&] { return link_.sent().size() > sent_before_answer; }));
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
  const auto& client = client_->finished()[0];
  const auto& server = server_->finished()[0];
  ASSERT_TRUE(client.crypters && server.crypters);
  EXPECT_EQ(CarryDataPacket(client.crypters.get(), server.crypters.get(), client.info.self_initial_packet_number,
                            "computed off the loop"),
            "computed off the loop");
  // The time is calibrated after a key computed on the loop's thread only.
  EXPECT_EQ(server_->platform()->calibrations(), 0);
  EXPECT_TRUE(server_->errors().empty());
}

// With default configurations neither side gets crypters, yet early data and options still have to
// arrive. The protection rate set in the client's connect parameters must show up in the config
// the server received, and the context value must come back in the client's own result.
TEST_F(HandshakeTest, WithoutCryptoEarlyDataAndOptionsTravelInTheClear) {
  Make(KvtConfig(), KvtConfig());
  SessionBuilderInterface::ConnectParams params;
  params.early_data = {1, 2, 3};
  params.config.handshake_protection_rate = 2;
  params.context = 42;
  ASSERT_TRUE(client_->Connect(*server_, params));
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
  EXPECT_EQ(server_->finished()[0].received_early_data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(server_->finished()[0].received_config.handshake_protection_rate, Optional<uint64_t>(2));
  EXPECT_EQ(client_->finished()[0].context, 42u);
  EXPECT_EQ(client_->finished()[0].sent_early_data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(client_->finished()[0].crypters, nullptr);
  EXPECT_EQ(server_->finished()[0].crypters, nullptr);
}

// Fills 29 options with large values, which makes 232 bytes for the values alone at 8 bytes each;
// whatever accompanies each value takes the record past the limit. The hello must then go out
// without options, and the handshake must still finish.
TEST_F(HandshakeTest, OptionsTooLongForAHelloAreLeftOutAndTheHandshakeCompletes) {
  Make(KvtConfig(), KvtConfig());
  SessionBuilderInterface::ConnectParams params;
  KvtConfig& config = params.config;
  // Every value takes an 8-byte VarInt62, so the encoded record outgrows the one-byte block length.
  for (Optional<KvtConfig::Duration>* delay :
       {&config.default_ack_delay, &config.ping_interval, &config.congestion_feedback_interval,
        &config.remote_timeout, &config.debug_stats_interval, &config.update_stats_interval,
        &config.low_resolution_timer_interval, &config.high_resolution_timer_interval,
        &config.max_inflight_expired_delay, &config.pacing_granularity,
        &config.expire_time_to_reset_shaping_detector, &config.expire_time_to_reset_shaping_estimate}) {
    *delay = KvtConfig::Duration::Infinite();
  }
  // A 4-byte VarInt62 ends at 2^30 - 1, or 1073741823. The value 0xFFFFFFFF is 4294967295, so it
  // needs the 8-byte form even though the field itself has only 32 bits.
  for (Optional<uint32_t>* count :
       {&config.congestion_control_priv_flag, &config.initial_congestion_window_in_packets,
        &config.mtu_discover_target, &config.min_congestion_window, &config.reserved_memory_in_head,
        &config.initial_unpaced_burst_packets, &config.link_stats_packet_count}) {
    *count = 0xFFFFFFFFu;
  }
  for (Optional<uint64_t>* large : {&config.min_reordering_threshold, &config.max_reordering_threshold}) {
    *large = uint64_t{1} << 40;
  }
  for (Optional<Bandwidth>* rate : {&config.padding_bandwidth, &config.initial_bandwidth_estimation,
                                    &config.min_pacing_rate, &config.max_probe_bandwidth_in_slow_start}) {
    *rate = Bandwidth::FromBitsPerSecond(int64_t{1} << 50);
  }
  for (Optional<float>* gain : {&config.congestion_window_compensation_jitter_gain, &config.loss_delay_multiplier,
                                &config.trendline_estimator_overusing_threshold,
                                &config.trendline_estimator_congestion_threshold}) {
    *gain = 1e12f;
  }
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(config.SerializeTo(&encoded));
  // Confirms the setup before the handshake runs. If options are removed or encoded more tightly,
  // this assertion points at the filled values instead of leaving a puzzling failure further down.
  ASSERT_GT(encoded.size(), InitialPacket::kMaxOptionBlockSize);

  ASSERT_TRUE(client_->Connect(*server_, params));
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
  // An empty debug string means that the server received no option at all. The loop below checks
  // the same on the wire for handshake packets in both directions, so a shortened option block
  // would not pass either.
  EXPECT_EQ(server_->finished()[0].received_config.ToDebugString(), "");
  for (const auto& datagram : link_.sent()) {
    InitialPacket packet;
    if (AsHandshakePacket(datagram, &packet)) {
      EXPECT_TRUE(packet.opt().empty());
    }
  }
}

TEST_F(HandshakeTest, CryptoEarlyDataTravelsSealedInTheClientResponse) {
  Make(EncryptedConfig(), EncryptedConfig());
  SessionBuilderInterface::ConnectParams params;
  params.early_data = {'s', 'e', 'c', 'r', 'e', 't', '!'};
  ASSERT_TRUE(client_->Connect(*server_, params));
  link_.Pump();
  ASSERT_EQ(server_->finished().size(), 1u);
  EXPECT_EQ(server_->finished()[0].received_early_data, params.early_data);
  // Every datagram sent by either side is searched, including the first hello, which goes out
  // before any keys are agreed. The early data must therefore be held back until it can be sealed.
  for (const auto& datagram : link_.sent()) EXPECT_EQ(datagram.bytes.find("secret!"), std::string::npos);
}

TEST_F(HandshakeTest, AClientRequestingMultipathLearnsItsPublicAddress) {
  Make(KvtConfig(), KvtConfig());
  SessionBuilderInterface::ConnectParams params;
  params.request_multipath = true;
  ASSERT_TRUE(client_->Connect(*server_, params));
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
  EXPECT_TRUE(client_->finished()[0].info.enable_multipath);
  EXPECT_TRUE(server_->finished()[0].info.enable_multipath);
  EXPECT_EQ(client_->finished()[0].info.local_public_address, client_->address());
  // The id is required to be present before the two sides are compared, because two empty
  // optionals compare equal and would hide a connection id that was never assigned.
  ASSERT_TRUE(client_->finished()[0].info.connection_id.has_value());
  EXPECT_EQ(client_->finished()[0].info.connection_id, server_->finished()[0].info.connection_id);
}

// Runs one refused handshake per row: plain against a server that enforces crypto, crypto against
// a plain server, an unknown cipher, and a hostname sent to a server that was given no proof
// source. In each, the server records its own error and the client learns of it only as a reset.
TEST_F(HandshakeTest, ServerRefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    KvtConfig client;
    KvtConfig server;
    std::string hostname;
    ErrorEventType server_error;
  };
  KvtConfig enforced = EncryptedConfig();
  enforced.crypto_config->enforce_crypto = true;
  const Case cases[] = {
      {"plain hello to a crypto-only server", KvtConfig(), enforced, "", ErrorEventType::kInvalidHandshake},
      {"crypto hello to a plain server", EncryptedConfig(), KvtConfig(), "", ErrorEventType::kInvalidHandshake},
      {"unknown cipher", EncryptedConfig(kP256, MakeKvtTag('X', 'X', 'X', 'X')), EncryptedConfig(), "",
       ErrorEventType::kInvalidCryptoHandshake},
      {"proof without proof source", KvtConfig(), KvtConfig(), "kvt.example", ErrorEventType::kInvalidProofDemand},
  };
  for (const Case& c : cases) {
    // Both ends of the previous row are destroyed before Make builds new ones, so the old pair
    // cannot take part in the next exchange on the same link.
    client_.reset();
    server_.reset();
    Make(c.client, c.server);
    SessionBuilderInterface::ConnectParams params;
    params.hostname = c.hostname;
    ASSERT_TRUE(client_->Connect(*server_, params)) << c.name;
    link_.Pump();
    ASSERT_FALSE(server_->errors().empty()) << c.name;
    // The server may record the refusal more than once, since the hello goes out in several
    // copies, so only the kind of each error is checked. The client must end with exactly one
    // reset.
    for (const ErrorEventType error : server_->errors()) EXPECT_EQ(error, c.server_error) << c.name;
    EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kResetByPeer}) << c.name;
    EXPECT_TRUE(client_->finished().empty()) << c.name;
  }
}

TEST_F(HandshakeTest, AReplayedClientHelloIsRefusedWhileTheServerKeysStay) {
  Make(EncryptedConfig(), EncryptedConfig());
  ASSERT_TRUE(client_->Connect(*server_));
  link_.Pump();
  ASSERT_EQ(server_->finished().size(), 1u);
  // The first datagram on the link is the client's hello, which the next assertion confirms by its
  // destination. It is copied because the list keeps growing as more datagrams are sent.
  FakeLink::Datagram hello = link_.sent().front();
  ASSERT_EQ(hello.to, server_->address());

  LogCapture capture;
  client_->network()->SendBuffer(hello.from, hello.to, memory::MemSliceSpan(hello.bytes.data(), hello.bytes.size()));
  // Only one delivery is made, so whatever the server sends in reply stays in the queue. Here the
  // reply is discarded; after the key change it is inspected before anything consumes it.
  link_.Pump(1);
  EXPECT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidCryptoHandshake});
  link_.DropQueued();

  // New server keys: the same offer leads to new keys and is served.
  loop_.AdvanceBy(Delta::FromSeconds(600));
  client_->network()->SendBuffer(hello.from, hello.to, memory::MemSliceSpan(hello.bytes.data(), hello.bytes.size()));
  link_.Pump(1);
  // The count is still the one from the first replay, so the second copy added no refusal. The
  // queued answer must also carry the SYN flag, which tells a server hello from a bare reset.
  EXPECT_EQ(server_->errors().size(), 1u);
  ASSERT_FALSE(link_.queue().empty());
  InitialPacket answer;
  ASSERT_TRUE(AsHandshakePacket(link_.queue().front(), &answer));
  EXPECT_NE(answer.flags() & InitialPacket::kSyn, 0);
}

// Differs from the replay test in that the first attempt never finished. There the repeated offer
// is refused after a completed handshake; here the same bytes must be served, or a client whose
// answers were all lost could not connect by retrying.
TEST_F(HandshakeTest, AHelloSentAgainAfterTheServersAttemptTimedOutIsServed) {
  Make(EncryptedConfig(), EncryptedConfig());
  ASSERT_TRUE(client_->Connect(*server_));
  const FakeLink::Datagram hello = link_.sent().front();
  ASSERT_EQ(hello.to, server_->address());
  // The client's attempt is removed so that it sends nothing more by itself. From here on the test
  // alone decides when the hello is repeated.
  client_->DropAttempt();
  link_.Pump(1);
  ASSERT_NE(server_->attempt(), nullptr);
  link_.DropQueued();  // every answer of the server is lost

  // Four seconds exceed the 3000 ms limit of a server attempt. The attempt must be gone before the
  // hello is repeated, because a live attempt ignores a repeated hello instead of answering it.
  loop_.AdvanceBy(Delta::FromSeconds(4));
  ASSERT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kHandshakeTimedOut});
  ASSERT_EQ(server_->attempt(), nullptr);
  link_.DropQueued();

  // The client, still retrying, sends the same offer again: a new attempt answers it.
  client_->network()->SendBuffer(hello.from, hello.to, memory::MemSliceSpan(hello.bytes.data(), hello.bytes.size()));
  link_.Pump(1);
  EXPECT_EQ(server_->errors().size(), 1u);
  ASSERT_FALSE(link_.queue().empty());
  InitialPacket answer;
  ASSERT_TRUE(AsHandshakePacket(link_.queue().front(), &answer));
  EXPECT_EQ(answer.flags() & InitialPacket::kRst, 0);
  EXPECT_NE(answer.flags() & InitialPacket::kSyn, 0);
}

// A host's private-key source that has no keys to give.
class KeylessPrivateKeySource : public KeyExchangePrivateKeySource {
 public:
  std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const override { return nullptr; }
  // Returns a reference, so the string has to live in a member; a local string would be gone by
  // the time the caller reads it.
  const std::string& nonce() const override { return nonce_; }
  void RegisterVisitor(Visitor*) override {}

 private:
  std::string nonce_ = std::string(32, 'n');
};

TEST_F(HandshakeTest, APrivateKeySourceWithoutKeysEndsTheAttemptNamingTheSource) {
  KeylessPrivateKeySource source;
  // Built directly because Make has no parameter for a private-key source. The source replaces key
  // generation on the client only, so the failure happens before a hello can be made and Connect
  // itself returns false.
  client_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 1, 11, EncryptedConfig(), nullptr, nullptr, &source);
  server_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 2, 22, EncryptedConfig());
  LogCapture capture;
  EXPECT_FALSE(client_->Connect(*server_));
  bool named = false;
  for (const auto& line : capture.lines()) {
    // The message is matched in two fragments, leaving out the text between them. Both must occur
    // in the same log line; two lines holding one fragment each would not count.
    named |= line.second.find("[Config] not found key exchange: ") != std::string::npos &&
             line.second.find(" in private key source") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(link_.sent().empty());
}

TEST_F(HandshakeTest, ADataPacketStandsInForALostPlainClientResponse) {
  Make(KvtConfig(), KvtConfig());
  ASSERT_TRUE(client_->Connect(*server_));
  // Returning false drops the datagram. Packets whose flags are exactly ACK are the client's
  // responses; the server hello also carries SYN and passes. The client thus finishes while the
  // server keeps waiting.
  link_.set_filter([](FakeLink::Datagram* datagram) {
    InitialPacket packet;
    return !(AsHandshakePacket(*datagram, &packet) && packet.flags() == InitialPacket::kAck);
  });
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_TRUE(server_->finished().empty());
  const uint32_t number = client_->finished()[0].info.self_initial_packet_number.value();
  // The packet number sits in the upper 24 bits and the low byte marks a data packet. Number
  // 0x000102 becomes 0x00010201, stored as 01 02 01 00 on a little-endian machine, so the marker
  // is the first byte. The same marker lets this packet through the filter above, which matches
  // handshake packets only.
  const uint32_t header = (number << 8) | 0x01;
  std::string data(12, '\0');
  std::memcpy(data.data(), &header, 4);
  client_->network()->SendBuffer(client_->address(), server_->address(), memory::MemSliceSpan(data.data(), data.size()));
  link_.Pump();
  ASSERT_EQ(server_->finished().size(), 1u);
  // The data packet completes the server's handshake and is also kept, so that the new connection
  // can process it instead of losing the first data it was sent.
  EXPECT_EQ(server_->finished()[0].cached_datagrams.size(), 1u);
}

// The counterpart of the plain case above. The lost response also carried sealed early data, which
// a data packet cannot replace, so the server must ask for the response again and stay unfinished.
TEST_F(HandshakeTest, ALostCryptoClientResponseWithEarlyDataIsAskedForAgain) {
  Make(EncryptedConfig(), EncryptedConfig());
  SessionBuilderInterface::ConnectParams params;
  params.early_data = {9};
  ASSERT_TRUE(client_->Connect(*server_, params));
  link_.set_filter([](FakeLink::Datagram* datagram) {
    InitialPacket packet;
    // The mask keeps only the three flags that tell packet kinds apart, so a client response is
    // recognised even when it has other flag bits set. A server hello, with SYN and ACK, does not
    // match.
    const uint16_t kinds = InitialPacket::kSyn | InitialPacket::kAck | InitialPacket::kRst;
    return !(AsHandshakePacket(*datagram, &packet) && (packet.flags() & kinds) == InitialPacket::kAck);
  });
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_TRUE(server_->finished().empty());
  const size_t before = link_.sent().size();
  loop_.AdvanceBy(Delta::FromMilliseconds(30));
  std::string data(12, '\0');
  data[0] = 0x01;
  client_->network()->SendBuffer(client_->address(), server_->address(), memory::MemSliceSpan(data.data(), data.size()));
  link_.Pump(1);
  ASSERT_GT(link_.sent().size(), before);
  InitialPacket again;
  // The injected data packet is on the sent list as well, but its low bit makes the parse fail.
  // Parsing the last datagram therefore shows that the server answered with a handshake packet
  // after it.
  ASSERT_TRUE(AsHandshakePacket(link_.sent().back(), &again));
  EXPECT_TRUE(HasTag(again, kREXF));
  EXPECT_TRUE(server_->finished().empty());
}

TEST_F(HandshakeTest, AClientResponseAcknowledgingAnUnsentHelloIsReset) {
  Make(KvtConfig(), KvtConfig());
  ASSERT_TRUE(client_->Connect(*server_));
  link_.set_filter([this](FakeLink::Datagram* datagram) {
    InitialPacket packet;
    if (datagram->to != server_->address() || !AsHandshakePacket(*datagram, &packet)) return true;
    if (packet.flags() != InitialPacket::kAck) return true;
    // Acknowledges the number after the one the server used, wrapped to 24 bits: 0xFFFFFF becomes
    // 0. The client's own packet number is kept, so the acknowledged number is what no longer fits
    // the exchange.
    InitialPacket forged(packet.packet_number(), 0, (packet.ack_packet_number() + 1) & 0xFFFFFF);
    forged.set_ack();
    memory::MemSlice slice;
    forged.SerializeTo(&slice);
    // The datagram is rewritten in place and then let through, so it arrives from the client's
    // address like the packet it replaces.
    datagram->bytes.assign(reinterpret_cast<const char*>(slice.Data()), slice.Length());
    return true;
  });
  link_.Pump();
  EXPECT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidHandshake});
  EXPECT_TRUE(server_->finished().empty());
}

// The acknowledged field is read whole. The client takes a server hello only when the whole word
// names its hello, so a filled top byte acknowledges nothing; the server compares a client
// response's word as a packet number, whose 24 bits name the hello whatever the top byte holds.
TEST_F(HandshakeTest, AnAnswerWithTheTopByteOfItsAcknowledgedFieldSet) {
  struct Case {
    const char* name;
    bool to_server;
    bool taken;
  };
  for (const Case& c : {Case{"server hello", false, false}, Case{"client response", true, true}}) {
    SCOPED_TRACE(c.name);
    // The filter from the previous round refers to local variables of that round. It is removed
    // before the endpoints are rebuilt, so that it cannot run after those variables are gone.
    link_.set_filter(nullptr);
    client_.reset();
    server_.reset();
    link_.DropQueued();
    Make(KvtConfig(), KvtConfig());
    ASSERT_TRUE(client_->Connect(*server_));
    const NetworkAddress receiver = c.to_server ? server_->address() : client_->address();
    int rewritten = 0;
    link_.set_filter([&](FakeLink::Datagram* datagram) {
      InitialPacket packet;
      if (datagram->to != receiver || !AsHandshakePacket(*datagram, &packet) ||
          (packet.flags() & InitialPacket::kAck) == 0) {
        return true;
      }
      // The acknowledged field is a four-byte little-endian word whose last byte is its top byte.
      // Without a connection id that byte is at 4 + 7 = 11; with one, eight more bytes come first
      // and it is at 12 + 7 = 19.
      const size_t top_byte = (packet.has_connection_id() ? 12 : 4) + 7;
      datagram->bytes[top_byte] = static_cast<char>(0xAB);
      ++rewritten;
      return true;
    });
    link_.Pump();
    // Guards against a run in which the filter matched nothing. The server hello case expects no
    // result, and an untouched exchange must not be confused with a refused one.
    EXPECT_GE(rewritten, 1);
    EXPECT_EQ(server_->finished().empty(), !c.taken);
    if (!c.to_server) {
      EXPECT_TRUE(client_->finished().empty());
    }
  }
}

TEST_F(HandshakeTest, ARepeatedClientHelloIsIgnoredAndANewOneRestartsTheAttempt) {
  Make(KvtConfig(), KvtConfig());
  auto send_hello = [this](uint32_t number) {
    InitialPacket hello(number, 0, 0);
    hello.set_syn();
    memory::MemSlice slice;
    ASSERT_TRUE(hello.SerializeTo(&slice));
    client_->network()->SendBuffer(client_->address(), server_->address(), memory::MemSliceSpan(slice));
    link_.Pump();
  };
  // Only traffic towards the server passes. The client endpoint never called Connect, so it has no
  // attempt that could deal with the server's answers to these hand-made hellos.
  link_.set_filter([this](FakeLink::Datagram* datagram) { return datagram->to == server_->address(); });
  send_hello(100);
  send_hello(100);
  EXPECT_EQ(server_->reconnects(), 0);
  EXPECT_TRUE(server_->errors().empty());
  // A different packet number is what makes this a new hello. The second hello numbered 100
  // changed nothing, while 101 counts as one reconnect and leaves an attempt in place.
  send_hello(101);
  EXPECT_EQ(server_->reconnects(), 1);
  ASSERT_NE(server_->attempt(), nullptr);
}

TEST_F(HandshakeTest, TheServerAttemptTimesOut) {
  Make(KvtConfig(), KvtConfig());
  ASSERT_TRUE(client_->Connect(*server_));
  // The client never sees the server hello and so never responds. The server attempt can then end
  // only by its own timeout.
  link_.set_filter([this](FakeLink::Datagram* datagram) { return datagram->to == server_->address(); });
  link_.Pump();
  // The limit is tested from both sides: 2999 ms passes without an error, and one more millisecond
  // reaches 3000 ms and ends the attempt.
  loop_.AdvanceBy(Delta::FromMilliseconds(2999));
  EXPECT_TRUE(server_->errors().empty());
  loop_.AdvanceBy(Delta::FromMilliseconds(1));
  EXPECT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kHandshakeTimedOut});
}

// Gives the client a server config taken straight from the server's cache, as if an earlier
// handshake had stored it.
class ZeroRttTest : public HandshakeTest {
 protected:
  void MakeWithCachedConfig() {
    server_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 2, 22, EncryptedConfig());
    // The key exchange manager has to be set up before the cache is read, since the returned
    // config is dereferenced without a check. The server is also built before the client, so that
    // the helper already holds the config when the client receives it.
    server_->helper().LazyInitKeyExchangeManager();
    zero_rtt_.set_config(*server_->helper().server_config_cache()->GetServerConfig(kP256, kAESG));
    client_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 1, 11, EncryptedConfig(), nullptr, &zero_rtt_);
    client_->set_serve(false);
  }

  FakeZeroRttHelper zero_rtt_;
};

TEST_F(ZeroRttTest, AClientWithACachedServerConfigStartsOnTheNextTurnAndCompletesLater) {
  MakeWithCachedConfig();
  SessionBuilderInterface::ConnectParams params;
  params.enable_zero_rtt = true;
  params.early_data = {'z', 'e', 'r', 'o'};
  params.rtt_hint = 1;
  ASSERT_TRUE(client_->Connect(*server_, params));
  EXPECT_TRUE(client_->finished().empty());
  // A zero advance runs the work that is already due. Connect only schedules the zero-RTT
  // completion, so the caller regains control before any result is reported.
  loop_.AdvanceBy(Delta::Zero());
  ASSERT_EQ(client_->finished().size(), 1u);
  EXPECT_EQ(client_->finished()[0].type, HandshakeType::kZeroRtt);
  EXPECT_FALSE(client_->finished()[0].info.peer_initial_packet_number.IsInitialized());
  // A hint of 1 is reported as 100 ms, here and on the server below, so the hint does not reach
  // the connection unchanged.
  EXPECT_EQ(client_->finished()[0].info.initial_rtt, Delta::FromMilliseconds(100));

  link_.Pump();
  // Each side reports twice: first the zero-RTT result, then the one-RTT result once the exchange
  // is complete. The order matters to the reader of the list, because the first entry carries the
  // early data and the keys for early packets.
  ASSERT_EQ(server_->finished().size(), 2u);
  EXPECT_EQ(server_->finished()[0].type, HandshakeType::kZeroRtt);
  EXPECT_EQ(server_->finished()[0].received_early_data, params.early_data);
  EXPECT_EQ(server_->finished()[0].info.initial_rtt, Delta::FromMilliseconds(100));
  EXPECT_EQ(server_->finished()[1].type, HandshakeType::kOneRtt);
  ASSERT_EQ(client_->finished().size(), 2u);
  EXPECT_EQ(client_->finished()[1].type, HandshakeType::kOneRtt);
  const auto& client_zero = client_->finished()[0];
  const auto& server_zero = server_->finished()[0];
  EXPECT_EQ(CarryDataPacket(client_zero.crypters.get(), server_zero.crypters.get(),
                            client_zero.info.self_initial_packet_number, "zero rtt data"),
            "zero rtt data");
  EXPECT_EQ(zero_rtt_.cached(), 1);
}

TEST_F(ZeroRttTest, AServerConfigThatChangedMeanwhileEndsTheAttempt) {
  MakeWithCachedConfig();
  // The time passes after the client's copy was taken, so the client starts from a config that no
  // longer matches the server's.
  loop_.AdvanceBy(Delta::FromSeconds(600));  // the server's keys and id change
  SessionBuilderInterface::ConnectParams params;
  params.enable_zero_rtt = true;
  ASSERT_TRUE(client_->Connect(*server_, params));
  loop_.AdvanceBy(Delta::Zero());
  // The client has already reported its zero-RTT start at this point. The mismatch surfaces only
  // when the server's answer arrives, so the attempt ends with an error after an early result was
  // given out.
  ASSERT_EQ(client_->finished().size(), 1u);
  LogCapture capture;
  link_.Pump();
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidCryptoComputeSharedKey});
  EXPECT_TRUE(server_->finished().empty());
  bool ignored = false;
  for (const auto& line : capture.lines()) ignored |= line.second.find("ignore zero rtt because scid not match") != std::string::npos;
  EXPECT_TRUE(ignored);
}

// A server that proves itself with a chain issued by a test root.
class ProofTest : public HandshakeTest {
 protected:
  // The test root is installed through a free function, not through an object the fixture owns, so
  // the setting reaches beyond this test. The destructor sets it again for that reason.
  ProofTest() {
    EXPECT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca_.certificate().cert_pem));
    xq::test::CertificateSpec spec;
    spec.common_name = "kvt.example";
    spec.dns_names = {"kvt.example"};
    leaf_ = ca_.Issue(spec);
  }
  ~ProofTest() override { utils::crypto::internal::SetOnPremisesRootCA(""); }

  // Makes the endpoints with a proof source serving |chain| (the leaf and the root, unless given).
  void MakeWithProof(const KvtConfig& client_config = EncryptedConfig(), std::vector<std::string> chain = {},
                     CertHolder* client_holder = nullptr) {
    if (chain.empty()) chain = {leaf_.cert_pem, ca_.certificate().cert_pem};
    Make(client_config, EncryptedConfig(), client_holder);
    // The signing key is always that of leaf_, so a chain passed in must start with that
    // certificate. A test that needs another issuer replaces leaf_ before calling this. The source
    // is attached after Make because Make creates the server it belongs to.
    proof_source_ = std::make_shared<TestProofSource>(chain, leaf_.key_pem);
    server_->helper().SetProofSource(proof_source_);
  }

  SessionBuilderInterface::ConnectParams Params(const std::string& hostname = "kvt.example") {
    SessionBuilderInterface::ConnectParams params;
    params.hostname = hostname;
    return params;
  }

  // A chain (leaf first, then the root, then filler certificates) that the server cuts into
  // exactly |pieces| pieces.
  std::vector<std::string> ChainOfPieces(size_t pieces) {
    std::vector<std::string> chain = {leaf_.cert_pem, ca_.certificate().cert_pem};
    for (int filler = 0; filler < 40; ++filler) {
      HandshakeHelper probe(std::make_shared<FakePlatform>(&loop_), nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr);
      size_t length = 0;
      const size_t count =
          probe.GetCompressedChain(std::make_shared<const CertChain>(chain), "", "", &length).size();
      if (count == pieces) return chain;
      if (count > pieces) break;
      xq::test::CertificateSpec spec;
      spec.common_name = "filler-" + std::to_string(filler) + ".example";
      chain.push_back(ca_.Issue(spec).cert_pem);
    }
    ADD_FAILURE() << "no chain of " << pieces << " pieces";
    return chain;
  }

  xq::test::TestCa ca_{"KVT Handshake Test Root"};
  xq::test::TestCertificate leaf_;
  std::shared_ptr<TestProofSource> proof_source_;
};

TEST_F(ProofTest, AProvenServerIsAccepted) {
  MakeWithProof();
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  // One request is expected for the whole handshake, although the client hello travels in several
  // copies.
  EXPECT_EQ(proof_source_->requests(), 1);
  EXPECT_EQ(proof_source_->last_hostname(), "kvt.example");
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
  EXPECT_TRUE(client_->errors().empty());
}

TEST_F(ProofTest, AProofIsAlsoCheckedWithoutCrypto) {
  MakeWithProof(KvtConfig());
  server_->helper().SetProofSource(proof_source_);
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  EXPECT_EQ(client_->finished().size(), 1u);
}

TEST_F(ProofTest, TamperedCertificateChainIsRejected) {
  MakeWithProof();
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.set_filter([](FakeLink::Datagram* datagram) {
    InitialPacket packet;
    std::string_view piece;
    if (AsHandshakePacket(*datagram, &packet) && packet.get_tag(kCRT, &piece)) {
      // The parsed piece is looked up in the raw datagram to find its offset, then one bit of its
      // middle byte is flipped. The length stays the same, so the packet still parses and the
      // damage has to be caught when the chain is checked. Every piece is treated this way, so no
      // intact copy can take its place.
      const size_t at = datagram->bytes.find(std::string(piece));
      if (at != std::string::npos) datagram->bytes[at + piece.size() / 2] ^= 0x20;
    }
    return true;
  });
  link_.Pump();
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidProofDemand});
  EXPECT_TRUE(client_->finished().empty());
  EXPECT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kResetByPeer});
}

TEST_F(ProofTest, AProofForAnotherHostOrWithABadSignatureIsRejected) {
  MakeWithProof();
  ASSERT_TRUE(client_->Connect(*server_, Params("other.example")));
  link_.Pump();
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidProofDemand});

  client_.reset();
  server_.reset();
  MakeWithProof();
  // Set after MakeWithProof, which creates a fresh proof source each time, and before Connect, so
  // that the first signature requested is already the bad one.
  proof_source_->set_corrupt_signature(true);
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidProofDemand});
  EXPECT_TRUE(client_->finished().empty());
}

// The same holder is passed to two clients in turn. The first asks for a host the certificate does
// not name, so the chain arrives but must not be stored; the second succeeds and must leave
// exactly the two certificates, leaf first.
TEST_F(ProofTest, OnlyAChainWhoseProofVerifiedIsKeptForLaterHandshakes) {
  auto holder = CertHolder::Create();
  MakeWithProof(EncryptedConfig(), {}, holder.get());
  ASSERT_TRUE(client_->Connect(*server_, Params("other.example")));
  link_.Pump();
  ASSERT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidProofDemand});
  EXPECT_TRUE(holder->CachedCerts().empty());

  client_.reset();
  server_.reset();
  MakeWithProof(EncryptedConfig(), {}, holder.get());
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  EXPECT_EQ(holder->CachedCerts(), (std::vector<std::string>{leaf_.cert_pem, ca_.certificate().cert_pem}));
}

TEST_F(ProofTest, AnUntrustedChainIsRejected) {
  xq::test::TestCa stranger("Unknown Root");
  xq::test::CertificateSpec spec;
  spec.common_name = "kvt.example";
  spec.dns_names = {"kvt.example"};
  // leaf_ is replaced as well as the chain, so the server signs with the key that matches the
  // certificate it shows. Only the issuing root is unknown, which leaves trust as the one reason
  // for rejection.
  leaf_ = stranger.Issue(spec);
  MakeWithProof(EncryptedConfig(), {leaf_.cert_pem, stranger.certificate().cert_pem});
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidProofDemand});
}

TEST_F(ProofTest, AChainInSixPiecesCompletesFromAnyThreeDistinctPieces) {
  MakeWithProof(EncryptedConfig(), ChainOfPieces(6));
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  // Only the three parity pieces reach the client.
  link_.set_filter([](FakeLink::Datagram* datagram) {
    InitialPacket packet;
    uint32_t piece_id = 0;
    if (AsHandshakePacket(*datagram, &packet) && packet.get_tag(kPEID, &piece_id)) {
      // The low byte of the piece id is the number of pieces and the next byte is the index. An id
      // of 0x0306 is piece 3 of 6 and passes, while 0x0206 is piece 2 and is dropped, so the
      // client has to rebuild all three data pieces from parity.
      EXPECT_EQ(piece_id & 0xFF, 6u);
      return ((piece_id >> 8) & 0xFF) >= 3;
    }
    return true;
  });
  link_.Pump();
  ASSERT_EQ(client_->finished().size(), 1u);
  ASSERT_EQ(server_->finished().size(), 1u);
}

TEST_F(ProofTest, WithThreeCopiesAllSixPiecesGoOnceWithConsecutiveNumbers) {
  MakeWithProof(EncryptedConfig(), ChainOfPieces(6));
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  std::vector<uint32_t> indexes;
  std::vector<uint32_t> numbers;
  for (const auto& datagram : link_.sent()) {
    InitialPacket packet;
    uint32_t piece_id = 0;
    if (datagram.from == server_->address() && AsHandshakePacket(datagram, &packet) &&
        packet.get_tag(kPEID, &piece_id)) {
      indexes.push_back((piece_id >> 8) & 0xFF);
      numbers.push_back(packet.packet_number());
    }
  }
  ASSERT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  // Packet numbers wrap at 24 bits. If the first piece is numbered 0xFFFFFE, the third one is
  // expected to be 0.
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], (numbers[0] + i) & 0xFFFFFF);
  EXPECT_EQ(client_->finished().size(), 1u);
}

TEST_F(ProofTest, ProtectionRateOneSendsTheDataPiecesOnceEach) {
  KvtConfig client_config = EncryptedConfig();
  MakeWithProof(client_config, ChainOfPieces(6));
  SessionBuilderInterface::ConnectParams params = Params();
  // The rate is set on the client, although the pieces are sent by the server; it takes effect
  // through the options that travel in the hello. At rate one the parity pieces 3 to 5 are left
  // out.
  params.config.handshake_protection_rate = 1;
  ASSERT_TRUE(client_->Connect(*server_, params));
  link_.Pump();
  std::vector<uint32_t> indexes;
  for (const auto& datagram : link_.sent()) {
    InitialPacket packet;
    uint32_t piece_id = 0;
    if (datagram.from == server_->address() && AsHandshakePacket(datagram, &packet) &&
        packet.get_tag(kPEID, &piece_id)) {
      indexes.push_back((piece_id >> 8) & 0xFF);
    }
  }
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(client_->finished().size(), 1u);
}

// While the server's certificate pieces arrive (only the first got through so far), another host
// sends the client a handshake packet acknowledging its hello, or a data packet numbered inside or
// outside the span the client keeps for the coming connection. The client neither answers it nor
// ends its attempt, keeps none of it for the connection, and finishes once the rest arrives.
struct DatagramWhilePiecesArriveCase {
  const char* name;
  // Read only when data is false. In the same way, after_server_hello is read only when data is
  // true, where it is added to the packet number of the server's first piece.
  uint16_t flags;
  bool data;
  uint32_t after_server_hello;
};

class DatagramWhilePiecesArriveTest : public ProofTest,
                                      public ::testing::WithParamInterface<DatagramWhilePiecesArriveCase> {};

TEST_P(DatagramWhilePiecesArriveTest, FromAnotherHostItLeavesTheAttemptAlone) {
  const DatagramWhilePiecesArriveCase& c = GetParam();
  MakeWithProof(EncryptedConfig(), ChainOfPieces(6));
  // Only piece 0 of the chain gets through until the hold is lifted.
  struct Hold {
    bool on = true;
    uint32_t server_hello = 0;
  };
  // The filter stays on the link for the whole test, so it shares ownership of this state. The
  // test switches the hold off through the same object and reads the packet number the filter
  // noted from piece 0.
  auto hold = std::make_shared<Hold>();
  link_.set_filter([hold](FakeLink::Datagram* datagram) {
    InitialPacket packet;
    uint32_t piece_id = 0;
    if (!hold->on || !AsHandshakePacket(*datagram, &packet) || !packet.get_tag(kPEID, &piece_id)) return true;
    if (((piece_id >> 8) & 0xFF) != 0) return false;
    hold->server_hello = packet.packet_number();
    return true;
  });
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  // One piece of six is too few to rebuild the chain, so the client must still be waiting. The
  // foreign datagram has to arrive in this state for the case to mean anything.
  ASSERT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);

  std::string bytes;
  if (c.data) {
    const uint32_t number = (hold->server_hello + c.after_server_hello) & 0xFFFFFF;
    const uint32_t header = (number << 8) | DataPacket::kDataPacketBit;
    bytes.assign(40, '\xCD');
    std::memcpy(bytes.data(), &header, 4);
  } else {
    // Acknowledges the client's real hello number, so the sender's address is what sets this
    // packet apart from a fitting answer of the server.
    InitialPacket packet(4242, 0, client_->client()->client_hello().packet_number());
    if ((c.flags & InitialPacket::kAck) != 0) packet.set_ack();
    if ((c.flags & InitialPacket::kRst) != 0) packet.set_rst();
    memory::MemSlice slice;
    ASSERT_TRUE(packet.SerializeTo(&slice));
    bytes.assign(reinterpret_cast<const char*>(slice.Data()), slice.Length());
  }
  FakeNetwork stranger(&link_, NetworkAddress(uint64_t{9}));
  stranger.SendBuffer(client_->address(), memory::MemSliceSpan(bytes.data(), bytes.size()));
  link_.Pump();
  ASSERT_TRUE(client_->errors().empty());
  EXPECT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);

  hold->on = false;
  // The missing pieces come from the server's resends. The first round sends 0, 2 and 4, already
  // three distinct pieces. Each advance only queues datagrams, so the link is pumped after it, and
  // two seconds in total stay below the 3000 ms limit of the server attempt.
  for (int turn = 0; turn < 2; ++turn) {
    loop_.AdvanceBy(Delta::FromMilliseconds(1000));
    link_.Pump();
  }
  ASSERT_EQ(client_->finished().size(), 1u);
  EXPECT_TRUE(client_->errors().empty());
  // Compares the full contents of each datagram kept for the connection with the foreign one,
  // which covers the data packet numbered inside the span that the client would otherwise keep.
  for (const memory::MemSlice& cached : client_->finished()[0].cached_datagrams) {
    EXPECT_NE(std::string(reinterpret_cast<const char*>(cached.Data()), cached.Length()), bytes);
  }
  for (const FakeLink::Datagram& datagram : link_.sent()) EXPECT_FALSE(datagram.to == NetworkAddress(uint64_t{9}));
}

INSTANTIATE_TEST_SUITE_P(
    Senders, DatagramWhilePiecesArriveTest,
    ::testing::Values(DatagramWhilePiecesArriveCase{"AckFromAnotherHost", InitialPacket::kAck, false, 0},
                      DatagramWhilePiecesArriveCase{"ResetFromAnotherHost", InitialPacket::kRst | InitialPacket::kAck,
                                                    false, 0},
                      DatagramWhilePiecesArriveCase{"DataInsideTheSpanFromAnotherHost", 0, true, 10},
                      DatagramWhilePiecesArriveCase{"DataOutsideTheSpanFromAnotherHost", 0, true, 5000}),
    [](const ::testing::TestParamInfo<DatagramWhilePiecesArriveCase>& info) { return std::string(info.param.name); });

TEST_F(ProofTest, UnansweredPiecesAreResentAlternately) {
  MakeWithProof(EncryptedConfig(), ChainOfPieces(6));
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  // With nothing reaching the client, no response comes back and the server has to resend on its
  // timer.
  link_.set_filter([this](FakeLink::Datagram* datagram) { return datagram->to == server_->address(); });
  link_.Pump();
  const size_t first = link_.sent().size();
  loop_.AdvanceBy(Delta::FromMilliseconds(250));  // the first server-hello wait is 150 to 249 ms
  std::vector<uint32_t> resent;
  for (size_t i = first; i < link_.sent().size(); ++i) {
    InitialPacket packet;
    uint32_t piece_id = 0;
    if (link_.sent()[i].from == server_->address() && AsHandshakePacket(link_.sent()[i], &packet) &&
        packet.get_tag(kPEID, &piece_id)) {
      EXPECT_TRUE(HasTag(packet, kREXF));
      resent.push_back((piece_id >> 8) & 0xFF);
    }
  }
  // A resend round carries every second piece, not all six. Three distinct pieces are enough to
  // rebuild the chain, so this round alone could complete the handshake.
  EXPECT_EQ(resent, (std::vector<uint32_t>{0, 2, 4}));
}

TEST_F(ProofTest, AnAnswerForAVanishedAttemptIsDropped) {
  MakeWithProof();
  // The proof source keeps its answer until ReleaseHeld. The server attempt times out while the
  // proof is still pending, and the late answer then has to find that its attempt is gone.
  proof_source_->set_hold_answers(true);
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  loop_.AdvanceBy(Delta::FromSeconds(3));  // the server attempt times out and goes
  ASSERT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kHandshakeTimedOut});
  LogCapture capture;
  proof_source_->ReleaseHeld();
  bool dropped = false;
  for (const auto& line : capture.lines()) {
    dropped |= line.second.find("the proof is got but now that connection does not exist, drop it") != std::string::npos;
  }
  EXPECT_TRUE(dropped);
}

// While the proof is held back, the server has not sent its hello, so no client could have
// finished and moved on to data. The packet is refused here, unlike the one that replaces a lost
// response once the hello is out.
TEST_F(ProofTest, ADataPacketBeforeTheServerHelloIsRefused) {
  MakeWithProof();
  proof_source_->set_hold_answers(true);
  ASSERT_TRUE(client_->Connect(*server_, Params()));
  link_.Pump();
  std::string data(12, '\0');
  data[0] = 0x01;
  client_->network()->SendBuffer(client_->address(), server_->address(), memory::MemSliceSpan(data.data(), data.size()));
  link_.Pump(1);
  EXPECT_EQ(server_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidDataPacket});
}

}  // namespace
}  // namespace quaro::kvt::test
