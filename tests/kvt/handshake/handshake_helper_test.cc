/*
 * Checks the handshake helper's services one by one, without running a handshake: cutting
 * compressed certificate chains into pieces, restoring and holding chains, and applying
 * configuration. A second fixture takes the server keys and configs from a helper, derives one
 * crypter pair for each side and passes early data between them. Random input comes from fixed
 * seeds, so certificate sizes repeat from run to run. Where a return value can't tell which path
 * was taken, the tests count captured log lines, so the capture has to exist before the calls it
 * watches.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/base/kvt_tag_value_map.h"
#include "kvt/crypto/cert_compressor.h"
#include "kvt/crypto/cert_holder.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/crypto_utils.h"
#include "kvt/handshake/crypto_handshake_utils.h"
#include "kvt/handshake/handshake_helper.h"
#include "kvt/handshake/handshake_tags.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/handshake/fake_network.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

// Incompressible certificate-like bytes of |length|.
std::string RandomCert(size_t length, uint32_t seed) {
  // Equal lengths and seeds give equal bytes. Because random bytes do not shrink, the compressed
  // size of a chain follows the length asked for here.
  SimpleRandom random(seed);
  std::string cert(length, '\0');
  random.RandBytes(cert.data(), cert.size());
  return cert;
}

// Counts the captured lines that begin with the [KVT] prefix followed by |start|. Searching
// backward from position 0 can match only at the very beginning, so the same text further along a
// line does not count.
int CountLines(const LogCapture& capture, const std::string& start) {
  int count = 0;
  for (const auto& line : capture.lines()) count += line.second.rfind("[KVT]" + start, 0) == 0;
  return count;
}

// Supplies one platform and one network, which all helpers made within a test share.
class HandshakeHelperTest : public ::testing::Test {
 protected:
  // With no arguments the helper has neither configuration nor certificate holder, which several
  // tests use as the bare case.
  std::unique_ptr<HandshakeHelper> MakeHelper(const KvtConfig* config = nullptr, CertHolder* holder = nullptr) {
    return std::make_unique<HandshakeHelper>(platform_, network_, config, nullptr, holder, nullptr, nullptr);
  }

  // The loop and the link come first because the platform and the network keep pointers to them;
  // they are therefore also destroyed last.
  VirtualEventLoop loop_;
  FakeLink link_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>(&loop_);
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>(&link_, NetworkAddress(uint64_t{1}));
};

// Returns a one-certificate chain whose compressed form is |target| bytes long.
std::shared_ptr<const CertChain> ChainCompressingTo(size_t target) {
  // The compressed size is only known after compressing, so nearby lengths are tried in turn: for
  // 800, from 760 to 839. A target below 40 would wrap the unsigned start, and the loop would not
  // run.
  for (size_t length = target - 40; length < target + 40; ++length) {
    auto chain = std::make_shared<const CertChain>(CertChain{RandomCert(length, 9)});
    if (CertCompressor::CompressChain(*chain, "", "", nullptr).size() == target) return chain;
  }
  // No length in the window fits; callers have to check for null before using the chain.
  return nullptr;
}

// Tests both sides of the limit: 800 compressed bytes stay whole, 801 are split.
TEST_F(HandshakeHelperTest, ChainsUpTo800BytesTravelInOnePiece) {
  auto helper = MakeHelper();
  auto small = ChainCompressingTo(800);
  auto large = ChainCompressingTo(801);
  ASSERT_TRUE(small && large);

  size_t length = 0;
  auto pieces = helper->GetCompressedChain(small, "", "", &length);
  EXPECT_EQ(length, 800u);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 800u);

  pieces = helper->GetCompressedChain(large, "", "", &length);
  EXPECT_EQ(length, 801u);
  ASSERT_EQ(pieces.size(), 4u);
  // Each piece holds half of the 801 bytes, rounded up to 401. The four together make 1604 bytes,
  // so |length| reports the compressed chain and not the sum of the pieces.
  for (const auto& piece : pieces) EXPECT_EQ(piece.size(), 401u);
}

TEST_F(HandshakeHelperTest, ASecondRequestIsAnsweredFromTheCache) {
  auto helper = MakeHelper();
  auto chain = std::make_shared<const CertChain>(CertChain{RandomCert(500, 1), RandomCert(300, 2)});
  LogCapture capture;
  size_t first_length = 0;
  size_t second_length = 0;
  // The helper logs one "size before compress" line for each compression it performs. Two
  // identical requests leaving a single line show that the second was not compressed again.
  const auto first = helper->GetCompressedChain(chain, "", "hashes!!", &first_length);
  const auto second = helper->GetCompressedChain(chain, "", "hashes!!", &second_length);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first_length, second_length);
  EXPECT_EQ(CountLines(capture, "size before compress: "), 1);
  // The chain is the same but the hashes differ, so the earlier answer does not apply and a second
  // compression is logged.
  helper->GetCompressedChain(chain, "", "other!!!", &second_length);
  EXPECT_EQ(CountLines(capture, "size before compress: "), 2);
}

TEST_F(HandshakeHelperTest, ChainsTooLongToDescribeGiveNoPieces) {
  auto helper = MakeHelper();
  // 70000 random bytes remain about that long after compression.
  auto chain = std::make_shared<const CertChain>(CertChain{RandomCert(70000, 3)});
  // Starts at 1 so that the 0 expected below proves the helper writes the length on failure too.
  size_t length = 1;
  EXPECT_TRUE(helper->GetCompressedChain(chain, "", "", &length).empty());
  EXPECT_EQ(length, 0u);
}

TEST_F(HandshakeHelperTest, OnlyVerifiedChainsAreHeldForNextTime) {
  auto holder = CertHolder::Create();
  auto helper = MakeHelper(nullptr, holder.get());
  const CertChain chain = {RandomCert(400, 4), RandomCert(200, 5)};
  const std::string compressed = CertCompressor::CompressChain(chain, "", "", nullptr);
  std::vector<std::string> out;
  // Decompressing does not put the chain into the holder; that takes the separate
  // OnChainVerified() call, so a chain that was merely received is not kept.
  ASSERT_TRUE(helper->GetDecompressedChain(compressed, &out));
  EXPECT_EQ(out, chain);
  EXPECT_TRUE(holder->CachedCerts().empty());
  helper->OnChainVerified(out);
  EXPECT_EQ(holder->CachedCerts(), chain);
  EXPECT_EQ(helper->GetCachedCertHashes(), holder->CachedCertHashes());
  // Undecodable input and a null output are both answered with false.
  EXPECT_FALSE(helper->GetDecompressedChain("garbage", &out));
  EXPECT_FALSE(helper->GetDecompressedChain(compressed, nullptr));
  // Without a holder there are no hashes to offer, and the answer is an empty string.
  EXPECT_EQ(MakeHelper()->GetCachedCertHashes(), "");
}

TEST_F(HandshakeHelperTest, KeyRotationIsTenMinutesByDefaultAndNeverBelowTenSeconds) {
  KvtConfig config;
  // Crypto options are present but name no interval, which selects the default of 600 seconds.
  config.crypto_config.emplace();
  EXPECT_EQ(MakeHelper(&config)->KeyRotationInterval(), time::Time::Delta::FromSeconds(600));
  config.crypto_config->key_updating_interval = time::Time::Delta::FromSeconds(5);
  // 5 seconds is raised to the minimum of 10, while the 20 seconds below are above it and stay as
  // given. Each value is read through a newly made helper.
  EXPECT_EQ(MakeHelper(&config)->KeyRotationInterval(), time::Time::Delta::FromSeconds(10));
  config.crypto_config->key_updating_interval = time::Time::Delta::FromSeconds(20);
  EXPECT_EQ(MakeHelper(&config)->KeyRotationInterval(), time::Time::Delta::FromSeconds(20));
}

TEST_F(HandshakeHelperTest, TheServerKeysAreMadeOnlyWithCryptoOptions) {
  // Without crypto options the initialization is a harmless no-op as far as the manager goes: it
  // stays null.
  auto plain = MakeHelper();
  plain->LazyInitKeyExchangeManager();
  EXPECT_EQ(plain->key_exchange_manager(), nullptr);

  KvtConfig config;
  config.crypto_config.emplace();
  config.crypto_config->enforce_crypto = true;
  auto helper = MakeHelper(&config);
  helper->LazyInitKeyExchangeManager();
  ASSERT_NE(helper->key_exchange_manager(), nullptr);
  ASSERT_NE(helper->server_config_cache(), nullptr);
  // Three key exchanges times two ciphers: one config for each combination that
  // ClientAndServerDeriveMatchingPairs looks up.
  EXPECT_EQ(helper->server_config_cache()->size(), 6u);
  EXPECT_TRUE(helper->enforce_crypto());
  KeyExchangeManager* manager = helper->key_exchange_manager();
  // Repeating the call must keep the manager, since the endpoint calls it before each server
  // attempt and pointers handed out earlier have to stay valid.
  helper->LazyInitKeyExchangeManager();
  EXPECT_EQ(helper->key_exchange_manager(), manager);
}

TEST_F(HandshakeHelperTest, ProofSourceOptionsAreAppliedFromTheConfiguration) {
  auto holder = CertHolder::Create();
  KvtConfig config;
  config.proof_source_config.emplace();
  config.proof_source_config->client_cached_ceritificates = {"held one", "held two"};
  auto helper = MakeHelper(&config, holder.get());
  // The two configured certificates reach the holder while the helper is being constructed, with
  // no further call.
  EXPECT_EQ(holder->CachedCerts().size(), 2u);

  KvtConfig::BuilderConfig builder;
  builder.proof_source_config.emplace();
  builder.proof_source_config->certificates.push_back({"server.crt", "server.key"});
  // Made after the helper, so the count below covers only what SetFromConfig() logs.
  LogCapture capture;
  // No proof source can be made here.
  EXPECT_EQ(helper->SetFromConfig(builder), (ConfigErrorMap{{"server.crt", "no available proof source can be used"}}));
  // The failure is reported in three ways: an error under the certificate's file name, a null
  // proof source and one log line. The builder options are still kept in config().
  EXPECT_EQ(helper->proof_source(), nullptr);
  EXPECT_EQ(CountLines(capture, "no available proof source can be used"), 1);
  ASSERT_TRUE(helper->config().builder_config.has_value());
}

// Gives each test a helper whose server keys already exist, so both ends of a derivation can be
// computed in one process.
class CryptoHandshakeUtilsTest : public ::testing::Test {
 protected:
  CryptoHandshakeUtilsTest() {
    // The crypto options must be in place before the helper is made, or
    // LazyInitKeyExchangeManager() would create no keys. The network is null because these tests
    // send no packets.
    config_.crypto_config.emplace();
    helper_ = std::make_unique<HandshakeHelper>(platform_, nullptr, &config_, nullptr, nullptr, nullptr, nullptr);
    helper_->LazyInitKeyExchangeManager();
  }

  // A client offer for |key_exchange| and |aead|.
  KvtTagValueMap ClientInfo(const SynchronousKeyExchange& exchange, KvtTag aead) {
    KvtTagValueMap info;
    info.set_tag(kAEAD, aead);
    info.set_tag(kKEXS, exchange.type());
    info.set_tag(kPUBS, exchange.public_value());
    // A fixed nonce of 32 bytes. Both sides must derive from the same one, so it travels to the
    // server in the hello like the other three values.
    info.set_tag(kNONC, std::string(32, 'c'));
    return info;
  }

  VirtualEventLoop loop_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>(&loop_);
  KvtConfig config_;
  std::unique_ptr<HandshakeHelper> helper_;
  SimpleRandom random_{11};
};

// True if |to| recovers exactly what |from| sealed under the same number. An empty result signals
// failure in both directions, so |data| must not be empty.
bool Carries(const CrypterPair& from, const CrypterPair& to, PacketNumber number, const std::vector<uint8_t>& data) {
  const auto sealed = CryptoHandshakeUtils::EncryptEarlyData(&from, number, data);
  return !sealed.empty() && CryptoHandshakeUtils::DecryptEarlyData(&to, number, sealed) == data;
}

TEST_F(CryptoHandshakeUtilsTest, ClientAndServerDeriveMatchingPairs) {
  for (const KvtTag key_exchange : {kTIDH, kMECC, kP256}) {
    for (const KvtTag aead : {kTAES, kAESG}) {
      auto exchange = CreateLocalSynchronousKeyExchange(key_exchange, &random_);
      const KvtTagValueMap client_info = ClientInfo(*exchange, aead);
      InitialPacket hello(5, 0, 0);
      // Copies the client's parameters into the hello, from which the server side reads them back.
      CryptoHandshakeUtils::FillCryptoInfo(client_info, &hello);
      const KvtTagValueMap* server_config = helper_->server_config_cache()->GetServerConfig(key_exchange, aead);
      ASSERT_NE(server_config, nullptr);

      std::unique_ptr<const SharedKeyInterface> server_key;
      // The server's half: its own key for this exchange combined with the client's public value.
      // The client computes the same secret from the public value in the server config.
      ASSERT_TRUE(helper_->key_exchange_manager()->CalculateSharedKeySync(key_exchange, exchange->public_value(),
                                                                          &server_key));
      auto server = CryptoHandshakeUtils::DeriveCryptoPairForServer(*server_key, hello, *server_config);
      auto client = CryptoHandshakeUtils::DeriveCryptoPairForClient(*exchange, client_info, *server_config,
                                                                    Perspective::kClient);
      ASSERT_TRUE(server && client) << KvtTagToString(key_exchange) << "/" << KvtTagToString(aead);
      // Both directions are tried, since a pair both seals and opens and could match in one
      // direction only.
      EXPECT_TRUE(Carries(*client, *server, PacketNumber(7), {1, 2, 3}));
      EXPECT_TRUE(Carries(*server, *client, PacketNumber(7), {4, 5, 6}));
    }
  }
}

TEST_F(CryptoHandshakeUtilsTest, EarlyDataOpensOnlyUnderItsPacketNumberAndTag) {
  auto exchange = CreateLocalSynchronousKeyExchange(kP256, &random_);
  const KvtTagValueMap client_info = ClientInfo(*exchange, kAESG);
  const KvtTagValueMap* server_config = helper_->server_config_cache()->GetServerConfig(kP256, kAESG);
  auto client = CryptoHandshakeUtils::DeriveCryptoPairForClient(*exchange, client_info, *server_config,
                                                                Perspective::kClient);
  InitialPacket hello(5, 0, 0);
  CryptoHandshakeUtils::FillCryptoInfo(client_info, &hello);
  std::unique_ptr<const SharedKeyInterface> server_key;
  ASSERT_TRUE(helper_->key_exchange_manager()->CalculateSharedKeySync(kP256, exchange->public_value(), &server_key));
  auto server = CryptoHandshakeUtils::DeriveCryptoPairForServer(*server_key, hello, *server_config);
  ASSERT_TRUE(client && server);
  const std::vector<uint8_t> data = {'h', 'i'};
  // A 24-bit number and its valid-bit form are the same number.
  const auto sealed = CryptoHandshakeUtils::EncryptEarlyData(client.get(), PacketNumber(0x123456), data);
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(CryptoHandshakeUtils::DecryptEarlyData(server.get(), PacketNumber(0x123456), sealed), data);
  LogCapture capture;
  // One packet number off, 0x123457 for 0x123456, is enough to make opening fail; the result is
  // empty and one line is logged.
  EXPECT_TRUE(CryptoHandshakeUtils::DecryptEarlyData(server.get(), PacketNumber(0x123457), sealed).empty());
  EXPECT_EQ(CountLines(capture, "Fail to decrypt early data"), 1);
  // The same bytes sealed as a data packet (another associated data) do not open.
  std::vector<char> out(sealed.size());
  size_t written = 0;
  // Calls the decrypter directly to vary only the associated data. The text is 14 bytes long like
  // kEarlyDataTag, so the refusal comes from its content and not from its length.
  EXPECT_FALSE(server->decrypter->DecryptPacket(
      0x123456, strings::StringPiece("KVT early dat!", 14),
      strings::StringPiece(reinterpret_cast<const char*>(sealed.data()), sealed.size()), out.data(), &written,
      out.size()));
  // A missing pair and empty data both give an empty result.
  EXPECT_TRUE(CryptoHandshakeUtils::EncryptEarlyData(nullptr, PacketNumber(1), data).empty());
  EXPECT_TRUE(CryptoHandshakeUtils::EncryptEarlyData(client.get(), PacketNumber(2), {}).empty());
  EXPECT_EQ(CryptoHandshakeUtils::kEarlyDataTag.size(), 14u);
}

TEST_F(CryptoHandshakeUtilsTest, DisagreeingOrIncompleteParametersGiveNoPair) {
  LogCapture capture;
  auto exchange = CreateLocalSynchronousKeyExchange(kMECC, &random_);
  const KvtTagValueMap client_info = ClientInfo(*exchange, kAESG);
  // Same cipher, different key exchange. The log line names the server's value before the
  // client's, hence P256:MECC.
  const KvtTagValueMap* other_exchange = helper_->server_config_cache()->GetServerConfig(kP256, kAESG);
  EXPECT_EQ(CryptoHandshakeUtils::DeriveCryptoPairForClient(*exchange, client_info, *other_exchange,
                                                            Perspective::kClient),
            nullptr);
  EXPECT_EQ(CountLines(capture, "crypto params negotiation fail, aead: AESG:AESG, key exchange: P256:MECC"), 1);
  // The reverse case: the key exchange agrees and the cipher does not.
  const KvtTagValueMap* other_cipher = helper_->server_config_cache()->GetServerConfig(kMECC, kTAES);
  EXPECT_EQ(CryptoHandshakeUtils::DeriveCryptoPairForClient(*exchange, client_info, *other_cipher,
                                                            Perspective::kClient),
            nullptr);
  // A copy, so that removing the nonce leaves the cached config intact for the lookups that
  // follow.
  KvtTagValueMap incomplete = *helper_->server_config_cache()->GetServerConfig(kMECC, kAESG);
  incomplete.remove_tag(kNONC);
  EXPECT_EQ(CryptoHandshakeUtils::DeriveCryptoPairForClient(*exchange, client_info, incomplete, Perspective::kClient),
            nullptr);
  EXPECT_EQ(CountLines(capture, "crypto info not valid in config "), 1);
  KvtTagValueMap bad_public = *helper_->server_config_cache()->GetServerConfig(kMECC, kAESG);
  // All parameters are present and agree, so derivation gets as far as the key exchange, which
  // rejects this public value.
  bad_public.set_tag(kPUBS, std::string(64, '\x01'));
  EXPECT_EQ(CryptoHandshakeUtils::DeriveCryptoPairForClient(*exchange, client_info, bad_public, Perspective::kClient),
            nullptr);
  EXPECT_EQ(CountLines(capture, "crypto key exchange fail"), 1);

  // This hello never went through FillCryptoInfo(). The shared key is valid, so the missing client
  // parameters are what stops the server.
  InitialPacket hello_without_crypto(5, 0, 0);
  std::unique_ptr<const SharedKeyInterface> key;
  ASSERT_TRUE(helper_->key_exchange_manager()->CalculateSharedKeySync(kMECC, exchange->public_value(), &key));
  EXPECT_EQ(CryptoHandshakeUtils::DeriveCryptoPairForServer(*key, hello_without_crypto,
                                                            *helper_->server_config_cache()->GetServerConfig(kMECC, kAESG)),
            nullptr);
}

}  // namespace
}  // namespace quaro::kvt::test
