/*
 * Tests the client side of the handshake over an in-memory link, against a peer whose packets the
 * test writes by hand or against a second client for simultaneous opens. Connect puts the hello
 * into the link's queue, Pump delivers it, and the outcome is read from the peer's record, the
 * client's errors and its connection state. Timers run on a virtual loop that the tests advance
 * themselves, so waits and timeouts can be checked to the millisecond. Random sources are seeded,
 * which lets a test predict retransmission times or force two hellos to carry equal numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/random.h"
#include "kvt/base/rs_fec.h"
#include "kvt/crypto/key_exchange_private_key_source.h"
#include "kvt/crypto/key_exchange_private_key_store.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/handshake/crypto_handshake_utils.h"
#include "kvt/handshake/handshake_tags.h"
#include "tests/kvt/handshake/handshake_endpoint.h"
#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

bool IsReset(const InitialPacket& packet) { return (packet.flags() & InitialPacket::kRst) != 0; }

// A client endpoint and a scripted peer that only records what reaches it.
class ClientHandshakeTest : public ::testing::Test {
 protected:
  // Resetting first matters because make_unique would otherwise build the new endpoint while the
  // old one is still registered. FakeNetwork registers and erases itself by address, so destroying
  // the old client afterwards would remove the new client's entry and the link would drop
  // everything sent to it.
  void MakeClient(const KvtConfig& config = KvtConfig()) {
    client_.reset();  // its network leaves the link first
    client_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 1, 7, config);
    client_->set_serve(false);
  }

  // Sends |packet| from the peer to the client and delivers everything queued.
  void SendToClient(const InitialPacket& packet) {
    memory::MemSlice slice;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(packet.SerializeTo(&slice));
    peer_.network()->SendBuffer(peer_.address(), client_->address(), memory::MemSliceSpan(slice));
    link_.Pump();
  }
  // Sends the data datagram with packet number |number| from the peer to the client.
  void SendDataToClient(uint32_t number) {
    // The number fills the upper three bytes and the low byte is 0x01: number 77 (0x4D) gives
    // 0x4D01. Numbers above 0xFFFFFF would lose their top bits in the shift.
    const uint32_t header = (number << 8) | 0x01;
    std::string bytes(12, '\0');
    std::memcpy(bytes.data(), &header, 4);
    peer_.network()->SendBuffer(peer_.address(), client_->address(), memory::MemSliceSpan(bytes.data(), bytes.size()));
    link_.Pump();
  }

  // Filters all that the peer has recorded so far, not just what arrived since the last call, so
  // tests that loop over cases look at back() for the latest match. The result holds copies and
  // stays valid when more packets arrive.
  std::vector<InitialPacket> PeerReceived(bool (*predicate)(const InitialPacket&)) {
    std::vector<InitialPacket> out;
    for (const auto& packet : peer_.received()) {
      if (predicate(packet)) out.push_back(packet);
    }
    return out;
  }

  // The loop and the link are declared before the endpoints because endpoints keep pointers to
  // both, and a FakeNetwork erases itself from the link when destroyed. Members are destroyed in
  // reverse order, so the link is still there at that point.
  VirtualEventLoop loop_;
  FakeLink link_;
  HandshakeEndpoint peer_{&loop_, &link_, 2, 99};
  std::unique_ptr<HandshakeEndpoint> client_;

  void SetUp() override { peer_.set_serve(false); }
};

TEST_F(ClientHandshakeTest, HandshakeDatagramsGoOutAsOftenAsTheProtectionRateSays) {
  struct Case {
    Optional<uint64_t> rate;
    size_t copies;
  };
  // An unset rate means three copies, 0 still sends the hello once, and 7 is capped at three.
  for (const Case c : {Case{std::nullopt, 3}, Case{0, 1}, Case{2, 2}, Case{7, 3}}) {
    KvtConfig config;
    config.handshake_protection_rate = c.rate;
    MakeClient(config);
    ASSERT_TRUE(client_->Connect(peer_));
    // The peer outlives each case and its record keeps growing, so the copies are counted as a
    // difference.
    const size_t before = peer_.received().size();
    link_.Pump();
    EXPECT_EQ(peer_.received().size() - before, c.copies) << c.rate.value_or(99);
    client_.reset();
    // Anything still queued would be delivered by the next case's Pump and counted among its
    // copies.
    link_.DropQueued();
  }
}

TEST_F(ClientHandshakeTest, ACryptoHelloCarriesEarlyDataOnlyInTheResponse) {
  MakeClient(EncryptedConfig());
  SessionBuilderInterface::ConnectParams params;
  params.early_data = {1, 2, 3};
  ASSERT_TRUE(client_->Connect(peer_, params));
  link_.Pump();
  // The early data was given to Connect, yet the hello has to leave without it: at this point no
  // key has been agreed with the peer. The hello also lacks kNELD, which the second attempt below
  // does carry.
  const InitialPacket& with_data = client_->client()->client_hello();
  EXPECT_TRUE(with_data.early_data().empty());
  EXPECT_FALSE(HasTag(with_data, kNELD));
  std::string_view crypto;
  ASSERT_TRUE(with_data.get_tag(kCPTO, &crypto));
  KvtTagValueMap offer;
  // The value of kCPTO is itself a serialized tag map, so it is parsed once more to reach the
  // algorithms and the nonce.
  ASSERT_TRUE(offer.SerializeFrom(crypto));
  uint32_t aead = 0;
  uint32_t key_exchange = 0;
  std::string_view nonce;
  ASSERT_TRUE(offer.get_tag(kAEAD, &aead) && offer.get_tag(kKEXS, &key_exchange) && offer.get_tag(kNONC, &nonce));
  // These are the choices while the platform reports its crypto as ready, which is how
  // FakePlatform starts out. WithoutPlatformCryptoTheSoftwareKindsAreChosen covers the other case.
  EXPECT_EQ(aead, kAESG);
  EXPECT_EQ(key_exchange, kP256);
  EXPECT_EQ(nonce.size(), 32u);

  // The same client connects again, now without early data, and that is what makes kNELD appear.
  ASSERT_TRUE(client_->Connect(peer_));
  EXPECT_TRUE(HasTag(client_->client()->client_hello(), kNELD));
}

// A host's long-lived key pairs, offered with one nonce of its own.
class FixedNoncePrivateKeySource : public KeyExchangePrivateKeySource {
 public:
  std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const override { return keys_; }
  const std::string& nonce() const override { return nonce_; }
  // The visitor is ignored because the keys stay the same for the whole life of the source.
  void RegisterVisitor(Visitor*) override {}

 private:
  // Has to stay above keys_: members are initialized in declaration order, and creating the key
  // store takes a pointer to this random source.
  SimpleRandom random_{5};
  std::shared_ptr<KeyExchangePrivateKeyStore> keys_ = KeyExchangePrivateKeyStore::Create(&random_);
  // As long as a nonce in a real offer, so a size check alone could not tell whether the client
  // had used this one; the test compares the contents.
  std::string nonce_ = std::string(32, 'n');
};

TEST_F(ClientHandshakeTest, EveryOfferOverOneKeyPairCarriesAFreshNonce) {
  // Two connections of one key pair and one nonce would agree on the same packet keys.
  FixedNoncePrivateKeySource source;
  // Built directly because MakeClient has no parameter for a key source. client_ is still null
  // here, so no older endpoint has to leave the link first.
  client_ = std::make_unique<HandshakeEndpoint>(&loop_, &link_, 1, 7, EncryptedConfig(), nullptr, nullptr, &source);
  client_->set_serve(false);
  std::vector<std::string> nonces;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(client_->Connect(peer_));
    std::string_view crypto;
    ASSERT_TRUE(client_->client()->client_hello().get_tag(kCPTO, &crypto));
    KvtTagValueMap offer;
    ASSERT_TRUE(offer.SerializeFrom(crypto));
    std::string_view nonce;
    ASSERT_TRUE(offer.get_tag(kNONC, &nonce));
    EXPECT_EQ(nonce.size(), 32u);
    // The source has a nonce of its own, but the client must draw another instead of sending that
    // one.
    EXPECT_NE(nonce, source.nonce());
    // Stored as a string because the view need not outlive this iteration's offer.
    nonces.emplace_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ClientHandshakeTest, WithoutPlatformCryptoTheSoftwareKindsAreChosen) {
  MakeClient(EncryptedConfig());
  // Set after MakeClient and before Connect: each new endpoint's platform starts with crypto
  // ready, and the algorithms are chosen for the hello that Connect builds. The two clients below
  // need the same order.
  client_->platform()->set_crypto_ready(false);
  ASSERT_TRUE(client_->Connect(peer_));
  std::string_view crypto;
  ASSERT_TRUE(client_->client()->client_hello().get_tag(kCPTO, &crypto));
  KvtTagValueMap offer;
  ASSERT_TRUE(offer.SerializeFrom(crypto));
  uint32_t aead = 0;
  uint32_t key_exchange = 0;
  offer.get_tag(kAEAD, &aead);
  offer.get_tag(kKEXS, &key_exchange);
  EXPECT_EQ(aead, kTAES);
  EXPECT_EQ(key_exchange, kTIDH);

  KvtConfig needs_platform = EncryptedConfig();
  // An algorithm named in the configuration is not swapped for a software one. If the platform
  // cannot provide it, Connect fails.
  needs_platform.crypto_config->authenticated_encryption_algorithm = kAESG;
  MakeClient(needs_platform);
  client_->platform()->set_crypto_ready(false);
  EXPECT_FALSE(client_->Connect(peer_));
  SessionBuilderInterface::ConnectParams proof;
  // Naming a host asks the server for a proof. Even with the plain configuration, which encrypts
  // nothing, that is refused while platform crypto is not ready.
  proof.hostname = "kvt.example";
  MakeClient();
  client_->platform()->set_crypto_ready(false);
  EXPECT_FALSE(client_->Connect(peer_, proof));
}

TEST_F(ClientHandshakeTest, ADisguisedAttemptAsksForNeitherMultipathNorAConnectionId) {
  MakeClient();
  SessionBuilderInterface::ConnectParams params;
  params.forged_protocol_type = 2;
  // Multipath is requested on purpose, to show that the disguise overrides the request.
  params.request_multipath = true;
  ASSERT_TRUE(client_->Connect(peer_, params));
  const InitialPacket& disguised = client_->client()->client_hello();
  EXPECT_FALSE(disguised.has_connection_id());
  EXPECT_FALSE(HasTag(disguised, kMLTP));
  uint32_t type = 0;
  EXPECT_TRUE(disguised.get_tag(kFGPT, &type));
  EXPECT_EQ(type, 2u);

  // Type 0 counts as no disguise. Nothing else in the parameters changes, so the connection id and
  // the multipath tag come back because of this value alone.
  params.forged_protocol_type = 0;
  ASSERT_TRUE(client_->Connect(peer_, params));
  EXPECT_TRUE(client_->client()->client_hello().has_connection_id());
  EXPECT_NE(client_->client()->client_hello().connection_id(), 0u);
  EXPECT_TRUE(HasTag(client_->client()->client_hello(), kMLTP));
}

TEST_F(ClientHandshakeTest, RttHintsIndexThreeEstimates) {
  MakeClient();
  // Hints 0, 1 and 2 select 5 ms, 100 ms and 250 ms, written in microseconds. Hint 3 is past the
  // end of the table and gives -1, the same as no hint.
  const std::pair<Optional<uint8_t>, int64_t> cases[] = {
      {std::nullopt, -1}, {0, 5000}, {1, 100000}, {2, 250000}, {3, -1}};
  for (const auto& [hint, expected] : cases) {
    MakeClient();
    SessionBuilderInterface::ConnectParams params;
    params.rtt_hint = hint;
    ASSERT_TRUE(client_->Connect(peer_, params));
    EXPECT_EQ(client_->client()->rtt_estimate_us(), expected);
  }
}

// The times (ms after the first) at which hellos went out within |horizon|.
std::vector<int64_t> HelloTimes(VirtualEventLoop* loop, FakeLink* link, Delta horizon) {
  // Each entry in the link's sent list is taken as one hello, so callers set the protection rate
  // to 1 and call this right after Connect. The list is checked before each 1 ms step, which puts
  // the first hello at 0 and includes one sent exactly at the horizon.
  std::vector<int64_t> times;
  const Time start = loop->Now();
  size_t seen = 0;
  while (loop->Now() - start <= horizon) {
    for (; seen < link->sent().size(); ++seen) times.push_back((loop->Now() - start).ToMilliseconds());
    loop->AdvanceBy(Delta::FromMilliseconds(1));
  }
  return times;
}

TEST_F(ClientHandshakeTest, HellosAreRetransmittedWithExponentialBackoff) {
  KvtConfig config;
  config.handshake_protection_rate = 1;
  MakeClient(config);
  ASSERT_TRUE(client_->Connect(peer_));
  // The client's random source: one draw for the hello's number, then one per wait.
  SimpleRandom draws(7);
  draws.RandUint32();
  std::vector<int64_t> expected = {0};
  // Each wait is 150 to 249 ms, doubled n times. If every draw left a remainder of 20, the waits
  // would be 170, 340, 680 and 1360 ms and the hellos would go out at 0, 170, 510, 1190 and 2550
  // ms.
  for (int n = 0; n < 4; ++n) expected.push_back(expected.back() + ((150 + draws.RandUint32() % 100) << n));
  const std::vector<int64_t> times = HelloTimes(&loop_, &link_, Delta::FromMilliseconds(expected.back()));
  EXPECT_EQ(times, expected);
}

TEST_F(ClientHandshakeTest, WithBackoffDisabledHellosGoAtZero200And400MsOnly) {
  KvtConfig config;
  config.handshake_protection_rate = 1;
  config.default_disable_config_sets = 1;
  MakeClient(config);
  ASSERT_TRUE(client_->Connect(peer_));
  // Ten seconds is far beyond the 600 ms at which a fourth hello would be due, so the list also
  // proves that sending stops after the third.
  EXPECT_EQ(HelloTimes(&loop_, &link_, Delta::FromSeconds(10)), (std::vector<int64_t>{0, 200, 400}));
}

TEST_F(ClientHandshakeTest, RetransmissionWaitsNeverOverflow) {
  KvtConfig config;
  config.handshake_protection_rate = 1;
  MakeClient(config);
  ASSERT_TRUE(client_->Connect(peer_));
  // The shifts group from the left: step 0 advances by 0, step 1 by 1 us, and each later step by
  // twice the one before, up to 2^62 us. Doubling keeps pace with the growing waits in just 64
  // steps.
  for (int step = 0; step < 64; ++step) loop_.AdvanceBy(Delta::FromMicroseconds(int64_t{1} << 62 >> (63 - step)));
  const size_t sent = link_.sent().size();
  EXPECT_GT(sent, 30u);
  loop_.AdvanceBy(Delta::FromMicroseconds(int64_t{1} << 61));
  // A wait that wrapped to a negative value would be due at once and add more hellos here.
  EXPECT_EQ(link_.sent().size(), sent);
}

TEST_F(ClientHandshakeTest, OnlyAResetAcknowledgingTheCurrentHelloEndsTheAttempt) {
  MakeClient();
  ASSERT_TRUE(client_->Connect(peer_));
  link_.Pump();
  const uint32_t hello = client_->client()->client_hello().packet_number();
  // The next number, and the one half the number space away (neither before nor after the hello's).
  for (const uint32_t offset : {1u, 0x800000u}) {
    // The third argument is the acknowledged number. The mask keeps it within 24 bits, so a hello
    // numbered 0xFFFFFF with offset 1 gives 0.
    InitialPacket stale(0, 0, (hello + offset) & 0xFFFFFF);
    stale.set_rst();
    stale.set_ack();
    SendToClient(stale);
    EXPECT_TRUE(client_->errors().empty()) << offset;
  }
  // Same flags as the stale resets; the acknowledged number alone makes this one count.
  InitialPacket valid(0, 0, hello);
  valid.set_rst();
  valid.set_ack();
  SendToClient(valid);
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kResetByPeer});
}

TEST_F(ClientHandshakeTest, TheHandshakeTimesOut) {
  MakeClient();
  SessionBuilderInterface::ConnectParams params;
  params.handshake_timeout = Delta::FromSeconds(1);
  ASSERT_TRUE(client_->Connect(peer_, params));
  // One millisecond short of the limit there is no error, though hellos have been retransmitted
  // meanwhile; the next millisecond brings the timeout.
  loop_.AdvanceBy(Delta::FromMilliseconds(999));
  EXPECT_TRUE(client_->errors().empty());
  loop_.AdvanceBy(Delta::FromMilliseconds(1));
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kHandshakeTimedOut});
}

TEST_F(ClientHandshakeTest, PeerSynsTheClientCannotAcceptAreReset) {
  struct Case {
    const char* name;
    bool client_crypto;
    bool peer_crypto;
    bool peer_demands_proof;
    ErrorEventType expected;
  };
  const Case cases[] = {
      {"crypto on one side only", true, false, false, ErrorEventType::kInvalidHandshake},
      {"crypto on the other side only", false, true, false, ErrorEventType::kInvalidHandshake},
      {"peer demands a proof", false, false, true, ErrorEventType::kInvalidProofDemand},
  };
  for (const Case& c : cases) {
    MakeClient(c.client_crypto ? EncryptedConfig() : KvtConfig());
    ASSERT_TRUE(client_->Connect(peer_));
    link_.Pump();
    // The client's reset has to acknowledge 12345, this syn's number, so that the peer can match
    // the reset to its hello.
    InitialPacket syn(12345, 0, 0);
    syn.set_syn();
    if (c.peer_crypto) syn.set_tag(kCPTO, std::string_view("x"));
    if (c.peer_demands_proof) syn.set_tag(kPDMD, std::string_view());
    SendToClient(syn);
    EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{c.expected}) << c.name;
    ASSERT_FALSE(PeerReceived(IsReset).empty()) << c.name;
    EXPECT_EQ(PeerReceived(IsReset).back().ack_packet_number(), 12345u) << c.name;
  }
}

TEST_F(ClientHandshakeTest, APacketWithoutSynWhileWaitingForTheServerIsReset) {
  MakeClient();
  ASSERT_TRUE(client_->Connect(peer_));
  link_.Pump();
  // The acknowledged number is the right one, so it is the missing syn that makes the packet
  // invalid.
  InitialPacket ack(5, 0, client_->client()->client_hello().packet_number());
  ack.set_ack();
  SendToClient(ack);
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidHandshake});
}

TEST_F(ClientHandshakeTest, EqualSynNumbersInASimultaneousOpenEndTheAttempt) {
  // Both sides draw the same first random number, so their hellos carry the same number.
  HandshakeEndpoint a(&loop_, &link_, 11, 5);
  HandshakeEndpoint b(&loop_, &link_, 12, 5);
  a.set_serve(false);
  b.set_serve(false);
  ASSERT_TRUE(a.Connect(b));
  // Both connect before the link is pumped, so the two hellos cross and each side receives the
  // other's while waiting for an answer to its own.
  ASSERT_TRUE(b.Connect(a));
  link_.Pump();
  EXPECT_EQ(a.errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidHandshake});
  EXPECT_EQ(b.errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidHandshake});
}

TEST_F(ClientHandshakeTest, InASimultaneousOpenTheLargerHelloNumberServesAndKeysAgree) {
  HandshakeEndpoint a(&loop_, &link_, 11, 5, EncryptedConfig());
  HandshakeEndpoint b(&loop_, &link_, 12, 6, EncryptedConfig());
  a.set_serve(false);
  b.set_serve(false);
  SessionBuilderInterface::ConnectParams params;
  params.early_data = {'e', 'a'};
  ASSERT_TRUE(a.Connect(b, params));
  params.early_data = {'e', 'b'};
  ASSERT_TRUE(b.Connect(a, params));
  // Different seeds give the hellos different numbers. They are read before pumping, while both
  // attempts are still open.
  const uint32_t a_hello = a.client()->client_hello().packet_number();
  const uint32_t b_hello = b.client()->client_hello().packet_number();
  link_.Pump();
  ASSERT_EQ(a.finished().size(), 1u);
  ASSERT_EQ(b.finished().size(), 1u);
  EXPECT_EQ(a.simultaneous_opens().size(), 1u);
  EXPECT_EQ(a.simultaneous_opens()[0], PacketNumber(b_hello));
  const auto& fa = a.finished()[0];
  const auto& fb = b.finished()[0];
  EXPECT_EQ(fa.info.perspective, a_hello > b_hello ? Perspective::kServer : Perspective::kClient);
  EXPECT_NE(fa.info.perspective, fb.info.perspective);
  EXPECT_EQ(fa.info.peer_initial_packet_number, fb.info.self_initial_packet_number);
  EXPECT_EQ(fb.info.peer_initial_packet_number, fa.info.self_initial_packet_number);
  // Each side ends up with the other's early data, whichever of them became the server.
  EXPECT_EQ(fa.received_early_data, (std::vector<uint8_t>{'e', 'b'}));
  EXPECT_EQ(fb.received_early_data, (std::vector<uint8_t>{'e', 'a'}));
  ASSERT_TRUE(fa.crypters && fb.crypters);
  // What one side encrypts with, the other decrypts with, and the two directions use different
  // keys.
  EXPECT_EQ(fa.crypters->encrypter->GetKey(), fb.crypters->decrypter->GetKey());
  EXPECT_EQ(fb.crypters->encrypter->GetKey(), fa.crypters->decrypter->GetKey());
  EXPECT_NE(fa.crypters->encrypter->GetKey(), fb.crypters->encrypter->GetKey());
}

TEST_F(ClientHandshakeTest, AClientDemandingAProofLeavesAPeersOwnHelloUnanswered) {
  // A peer that cannot prove the name starts its own attempt: a simultaneous open would hand it
  // the early data under a key it shares.
  HandshakeEndpoint a(&loop_, &link_, 11, 5, EncryptedConfig());
  HandshakeEndpoint b(&loop_, &link_, 12, 6, EncryptedConfig());
  a.set_serve(false);
  b.set_serve(false);
  SessionBuilderInterface::ConnectParams demanding;
  // Naming a host makes this client demand a proof, which b's own hello does not bring.
  demanding.hostname = "server.example";
  demanding.early_data = {'s', 'e', 'c'};
  ASSERT_TRUE(a.Connect(b, demanding));
  ASSERT_TRUE(b.Connect(a));
  link_.Pump();
  EXPECT_TRUE(a.simultaneous_opens().empty());
  EXPECT_TRUE(a.finished().empty());
  EXPECT_TRUE(b.finished().empty());
  // All that b may get from a is a's own hello. A packet with ack set would be an answer to b's
  // hello, and early data in any packet would have reached an unproven peer.
  for (const InitialPacket& packet : b.received()) {
    EXPECT_TRUE(packet.early_data().empty());
    EXPECT_FALSE(packet.flags() & InitialPacket::kAck) << packet;
  }
}

// A server hello piece |index| of |count| over the chain length 1000, answering the client's
// hello, with the server configuration |config| as CPTO.
InitialPacket Piece(uint32_t base, uint32_t client_hello, uint8_t index, uint8_t count, const KvtTagValueMap& config) {
  // Piece numbers follow the base and wrap at 24 bits. kPEID packs the chain length, index and
  // count: piece 0 of 6 gives 0x03E80006. The tests send just piece 0 of 6, so the chain stays
  // incomplete and the client stays in kSynReceived.
  InitialPacket piece((base + index) & 0xFFFFFF, 0, client_hello);
  piece.set_syn();
  piece.set_ack();
  CryptoHandshakeUtils::FillCryptoInfo(config, &piece);
  piece.set_tag(kPROF, std::string_view("proof"));
  piece.set_tag(kPEID, (1000u << 16) | (uint32_t{index} << 8) | count);
  piece.set_tag(kCRT, std::string(167, static_cast<char>('a' + index)));
  return piece;
}

TEST_F(ClientHandshakeTest, AClientDemandingAProofKeepsItsAttemptWhenAPeersOwnHelloFollowsTheServerHello) {
  // Once the server has begun to answer, a hello without ack from anyone must not replace the
  // attempt: no reconnect, no reset, the certificate pieces kept.
  MakeClient(EncryptedConfig());
  SessionBuilderInterface::ConnectParams params;
  params.hostname = "kvt.example";
  ASSERT_TRUE(client_->Connect(peer_, params));
  link_.Pump();
  const KvtConfig server_config = EncryptedConfig();
  // A separate helper whose sole purpose is to produce a server configuration with real key
  // shares. It gets a pointer to server_config, which is therefore declared first.
  HandshakeHelper keys(std::make_shared<FakePlatform>(&loop_, 3), nullptr, &server_config, nullptr, nullptr, nullptr,
                       nullptr);
  // Must run before GetServerConfig below, whose result is dereferenced without a check.
  keys.LazyInitKeyExchangeManager();
  const KvtTagValueMap& offer = *keys.server_config_cache()->GetServerConfig(kP256, kAESG);
  const uint32_t hello = client_->client()->client_hello().packet_number();
  SendToClient(Piece(5000, hello, 0, 6, offer));
  ASSERT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);

  // A syn without ack that carries a complete crypto offer, so it cannot be turned away merely for
  // lacking one.
  InitialPacket own_hello(7000, 0, 0);
  own_hello.set_syn();
  CryptoHandshakeUtils::FillCryptoInfo(offer, &own_hello);
  SendToClient(own_hello);
  EXPECT_EQ(client_->reconnects(), 0);
  EXPECT_TRUE(client_->errors().empty());
  EXPECT_TRUE(PeerReceived(IsReset).empty());
  EXPECT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);
}

TEST_F(ClientHandshakeTest, OnlyDataPacketsNumberedCloseAfterThePeerHelloAreCached) {
  MakeClient(EncryptedConfig());
  SessionBuilderInterface::ConnectParams params;
  params.hostname = "kvt.example";
  ASSERT_TRUE(client_->Connect(peer_, params));
  link_.Pump();
  const KvtConfig server_config = EncryptedConfig();
  HandshakeHelper keys(std::make_shared<FakePlatform>(&loop_, 3), nullptr, &server_config, nullptr, nullptr, nullptr,
                       nullptr);
  keys.LazyInitKeyExchangeManager();
  const uint32_t hello = client_->client()->client_hello().packet_number();
  SendToClient(Piece(5000, hello, 0, 6, *keys.server_config_cache()->GetServerConfig(kP256, kAESG)));
  ASSERT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);

  // Piece 0 gave the peer's hello number as 5000. A data packet up to 100 past it is kept for
  // later; 101 past it ends the attempt with a reset.
  SendDataToClient(5000 + 100);
  EXPECT_TRUE(client_->errors().empty());
  SendDataToClient(5000 + 101);
  EXPECT_EQ(client_->errors(), std::vector<ErrorEventType>{ErrorEventType::kInvalidDataPacket});
  EXPECT_FALSE(PeerReceived(IsReset).empty());
}

TEST_F(ClientHandshakeTest, ADataPacketWhileCertificatePiecesArriveSendsNoClientResponse) {
  MakeClient(EncryptedConfig());
  SessionBuilderInterface::ConnectParams params;
  params.hostname = "kvt.example";
  ASSERT_TRUE(client_->Connect(peer_, params));
  link_.Pump();
  const KvtConfig server_config = EncryptedConfig();
  HandshakeHelper keys(std::make_shared<FakePlatform>(&loop_, 3), nullptr, &server_config, nullptr, nullptr, nullptr,
                       nullptr);
  keys.LazyInitKeyExchangeManager();
  const uint32_t hello = client_->client()->client_hello().packet_number();
  // One piece of six: the chain is incomplete, so no client response exists yet.
  SendToClient(Piece(5000, hello, 0, 6, *keys.server_config_cache()->GetServerConfig(kP256, kAESG)));
  ASSERT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);
  // SendToClient has already pumped the link, so anything added to this count later was caused by
  // the data packet.
  const size_t sent_before = link_.sent().size();

  const uint32_t header = ((5000 + 1) << 8) | 0x01;
  std::string bytes(12, '\0');
  std::memcpy(bytes.data(), &header, 4);
  const memory::MemSlice datagram(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())),
                                  static_cast<uint32_t>(bytes.size()));
  // Called directly instead of through the link so that the return value can be checked: false,
  // with nothing sent and the attempt still waiting for more pieces.
  EXPECT_FALSE(client_->client()->ProcessDataPacket(client_->network(), client_->address(), peer_.address(), datagram));
  link_.Pump();
  EXPECT_EQ(link_.sent().size(), sent_before);
  EXPECT_TRUE(client_->errors().empty());
  EXPECT_EQ(client_->client()->state(), DanglingClientConnection::kSynReceived);
}

TEST_F(ClientHandshakeTest, UnderTheStrictCheckADataPacketBeforeTheServerHelloRestartsTheAttempt) {
  KvtConfig config = EncryptedConfig();
  config.builder_config.emplace();
  config.builder_config->enable_strictly_handshake_check = true;
  MakeClient(config);
  ASSERT_TRUE(client_->Connect(peer_));
  link_.Pump();
  // A copy, because the restart replaces the client's hello and the old one is compared with the
  // new one below.
  const InitialPacket first = client_->client()->client_hello();
  SendDataToClient(77);
  EXPECT_TRUE(client_->errors().empty());
  EXPECT_EQ(client_->client()->state(), DanglingClientConnection::kUnconnected);
  ASSERT_FALSE(PeerReceived(IsReset).empty());
  // No hello has come from the peer yet, so there is no number for the reset to acknowledge.
  EXPECT_EQ(PeerReceived(IsReset).back().flags() & InitialPacket::kAck, 0);

  loop_.AdvanceBy(Delta::FromMilliseconds(2199));  // at least 2 s + 200 ms
  EXPECT_EQ(client_->client()->client_hello().packet_number(), first.packet_number());
  // Now 2299 ms after the reset: together with the check at 2199 ms this bounds the delay before
  // the new hello.
  loop_.AdvanceBy(Delta::FromMilliseconds(100));
  const InitialPacket& second = client_->client()->client_hello();
  EXPECT_NE(second.packet_number(), first.packet_number());
  EXPECT_EQ(client_->client()->state(), DanglingClientConnection::kSynSent);
  // The new hello offers a new nonce, so it cannot lead to the keys of the first.
  std::string_view first_offer;
  std::string_view second_offer;
  ASSERT_TRUE(first.get_tag(kCPTO, &first_offer) && second.get_tag(kCPTO, &second_offer));
  EXPECT_NE(first_offer, second_offer);
}

TEST(CachedCertChainPiecesTest, HalfTheDistinctPiecesRebuildTheChain) {
  const std::string chain(1500, 'c');
  std::vector<std::string> pieces = RsFecEncode(chain, 2, 2);
  ASSERT_EQ(pieces.size(), 4u);
  DanglingClientConnection::CachedCertChainPieces cached(4, 1500, PacketNumber(100));
  // Four pieces were made and any two different ones are enough, so pieces 3 and 1 suffice.
  // Sending piece 3 twice returns false and does not bring the chain closer to complete.
  EXPECT_TRUE(cached.AddPiece(3, pieces[3]));
  EXPECT_FALSE(cached.AddPiece(3, pieces[3]));
  EXPECT_FALSE(cached.IsComplete());
  EXPECT_TRUE(cached.PieceTogether().empty());
  EXPECT_TRUE(cached.AddPiece(1, pieces[1]));
  EXPECT_TRUE(cached.IsComplete());
  EXPECT_EQ(cached.PieceTogether(), chain);
  // Piece i must arrive in the packet numbered first plus i: with the first at 100, piece 3
  // belongs to 103 and not to 104.
  EXPECT_TRUE(cached.IsValidPiece(PacketNumber(103), 3));
  EXPECT_FALSE(cached.IsValidPiece(PacketNumber(104), 3));
  DanglingClientConnection::CachedCertChainPieces wrapping(4, 1500, PacketNumber(0xFFFFFF));
  // The sum wraps at 24 bits: 0xFFFFFF plus 2 is 1.
  EXPECT_TRUE(wrapping.IsValidPiece(PacketNumber(1), 2));
}

}  // namespace
}  // namespace quaro::kvt::test
