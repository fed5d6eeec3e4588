/*
 * Checks the three key exchange kinds by themselves, then the stores, key source and manager built
 * on them. Single exchanges are tested for agreement between two sides, against a published
 * vector, and for the peer values and private keys they refuse. The manager tests run on a
 * FakePlatform without thread safe sentinels, so requests are answered on the calling thread. Time
 * there is virtual: rotation happens when a test advances the loop, and no test waits for a real
 * timer.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/crypto/auto_updating_key_exchange_private_key_source.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/key_exchange_manager.h"
#include "kvt/crypto/key_exchange_private_key_store.h"
#include "kvt/crypto/key_exchange_store.h"
#include "kvt/crypto/micro_ecc_key_exchange.h"
#include "kvt/crypto/private_key.h"
#include "kvt/crypto/pure_content_crypto_private_key.h"
#include "kvt/crypto/pure_content_shared_key.h"
#include "kvt/crypto/system_ecdh_key_exchange.h"
#include "kvt/crypto/tiny_ecdh_key_exchange.h"
#include "tests/kvt/crypto/crypto_test_util.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

// The secret |exchange| computes with |peer|, as hex; empty when it refuses.
std::string SecretWith(const SynchronousKeyExchange& exchange, std::string_view peer) {
  std::unique_ptr<const SharedKeyInterface> key;
  if (!exchange.CalculateSharedKeySync(peer, &key)) {
    // A refusal must leave the output empty, so that a caller who overlooks the result finds no
    // half-made key.
    EXPECT_EQ(key, nullptr);
    return std::string();
  }
  const auto& bytes = static_cast<const PureContentSharedKey&>(*key).bytes();
  return ToHex(std::string(bytes.begin(), bytes.end()));
}

// Compares the whole text, prefix included, so rewording a log message breaks the tests that look
// for it.
bool HasLine(const LogCapture& capture, int severity, const std::string& text) {
  for (const auto& line : capture.lines()) {
    if (line.first == severity && line.second == text) return true;
  }
  return false;
}

TEST(KeyExchangeTest, EveryKindAgreesOnASecretWithItself) {
  SimpleRandom random(3);
  struct Kind {
    KvtTag tag;
    size_t public_size;
    size_t secret_size;
  };
  // A kTIDH value is two coordinates of 24 bytes and a kMECC value two of 32. kP256 puts one byte
  // in front of its two, hence 65. The secret is as long as one coordinate.
  for (const Kind kind : {Kind{kTIDH, 48, 48}, Kind{kMECC, 64, 32}, Kind{kP256, 65, 32}}) {
    auto alice = CreateLocalSynchronousKeyExchange(kind.tag, &random);
    auto bob = CreateLocalSynchronousKeyExchange(kind.tag, &random);
    ASSERT_NE(alice, nullptr) << KvtTagToString(kind.tag);
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(alice->type(), kind.tag);
    EXPECT_EQ(alice->public_value().size(), kind.public_size);
    EXPECT_NE(alice->public_value(), bob->public_value());
    const std::string secret = SecretWith(*alice, bob->public_value());
    // Two hex digits per byte. This also rules out a refusal, whose empty text would otherwise
    // pass the comparison below if both sides refused.
    EXPECT_EQ(secret.size(), 2 * kind.secret_size);
    EXPECT_EQ(secret, SecretWith(*bob, alice->public_value()));
  }
}

// Private keys come from the crypto library's secure generator, never from the generator the
// caller lends: two generators seeded alike must not give the same key.
TEST(KeyExchangeTest, PrivateKeysDoNotFollowTheLentGenerator) {
  // These are the kinds whose New takes a generator; SystemEcdhKeyExchange::New takes none.
  for (const KvtTag tag : {kTIDH, kMECC}) {
    SimpleRandom first(11);
    SimpleRandom second(11);
    auto one = CreateLocalSynchronousKeyExchange(tag, &first);
    auto other = CreateLocalSynchronousKeyExchange(tag, &second);
    ASSERT_TRUE(one && other) << KvtTagToString(tag);
    EXPECT_NE(one->public_value(), other->public_value()) << KvtTagToString(tag);
  }
}

// RFC 5903 section 8.1: the 256-bit random ECP group (secp256r1) test vector.
TEST(KeyExchangeTest, MeccMatchesTheStandardP256Vector) {
  auto initiator = MicroEccKeyExchange::New(Hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433"));
  ASSERT_NE(initiator, nullptr);
  // The public value is x followed by y, 32 bytes each with the highest byte first, and no leading
  // format byte. ToHex writes lower case, so the expected text does too.
  EXPECT_EQ(ToHex(initiator->public_value()),
            "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
            "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
  const std::string responder_public = Hex(
      "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
      "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
  // The secret is the bare x coordinate of the shared point, not a hash of it.
  EXPECT_EQ(SecretWith(*initiator, responder_public),
            "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
}

TEST(KeyExchangeTest, MeccAndP256AreTheSameCurveInTwoWireForms) {
  SimpleRandom random(4);
  auto mecc = MicroEccKeyExchange::New(&random);
  auto p256 = SystemEcdhKeyExchange::New();
  ASSERT_NE(mecc, nullptr);
  ASSERT_NE(p256, nullptr);
  ASSERT_EQ(p256->public_value()[0], '\x04');
  // The kP256 form starts with 0x04, the mark of an uncompressed point, which the kMECC form
  // leaves out. Dropping it here and adding it below is the whole conversion.
  const std::string secret = SecretWith(*mecc, p256->public_value().substr(1));
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(secret, SecretWith(*p256, "\x04" + std::string(mecc->public_value())));
}

// The point of order 2 of B-163: (0, sqrt(b)).
std::string B163PointOfOrderTwo() {
  // The curve is y^2 + xy = x^3 + ax^2 + b over a binary field. At x = 0 this leaves y^2 = b, and
  // as the negative of (x, y) is (x, x + y), the point is its own negative and so has order 2.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sect163r2);
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BIGNUM* y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  // For a binary field p receives the reduction polynomial, which the square root below needs as
  // its modulus.
  EXPECT_EQ(EC_GROUP_get_curve(group, p, a, b, ctx), 1);
  EXPECT_EQ(BN_GF2m_mod_sqrt(y, b, p, ctx), 1);
  std::string point(48, '\0');
  // x stays zero in bytes 0 to 23. y goes into bytes 24 to 47 with the lowest byte first, padded
  // with zeros, since 163 bits fill just 21 bytes.
  BN_bn2lebinpad(y, reinterpret_cast<uint8_t*>(point.data()) + 24, 24);
  BN_CTX_free(ctx);
  BN_free(y);
  BN_free(b);
  BN_free(a);
  BN_free(p);
  EC_GROUP_free(group);
  return point;
}

TEST(KeyExchangeTest, InvalidPeerValuesAreRefused) {
  SimpleRandom random(5);
  // An odd private key: times the point of order 2 it would give that point back.
  auto tidh = TinyEcdhKeyExchange::New(std::string(20, '\x35') + std::string(4, '\0'));
  auto mecc = MicroEccKeyExchange::New(&random);
  auto p256 = SystemEcdhKeyExchange::New();
  auto other_tidh = TinyEcdhKeyExchange::New(&random);
  auto other_mecc = MicroEccKeyExchange::New(&random);
  ASSERT_TRUE(tidh && mecc && p256 && other_tidh && other_mecc);

  std::string off_curve_tidh(other_tidh->public_value());
  // Byte 30 lies in y, which starts at byte 24. With x unchanged, the altered y no longer fits the
  // curve equation.
  off_curve_tidh[30] ^= 0x01;
  std::string off_curve_mecc(other_mecc->public_value());
  // Byte 40 lies in y, which starts at byte 32. The only other y for this x is p - y, which
  // differs in its lowest bit, and that bit is untouched here.
  off_curve_mecc[40] ^= 0x01;
  std::string beyond_field(other_mecc->public_value());
  // Sets x to 2^256 - 1, which is above the field prime, so it is no reduced coordinate at all.
  std::fill(beyond_field.begin(), beyond_field.begin() + 32, '\xff');

  // Besides the altered points, the cases hold a value one byte short, the pair (0, 0), which lies
  // on neither curve because b is not zero, and the kMECC and kP256 forms given to each other: 65
  // bytes where 64 are due, and 64 where 65 are.
  const std::pair<const SynchronousKeyExchange*, std::string> cases[] = {
      {tidh.get(), std::string(other_tidh->public_value()).substr(0, 47)},
      {tidh.get(), std::string(48, '\0')},
      {tidh.get(), off_curve_tidh},
      {tidh.get(), B163PointOfOrderTwo()},
      {mecc.get(), "\x04" + std::string(other_mecc->public_value())},
      {mecc.get(), off_curve_mecc},
      {mecc.get(), beyond_field},
      {mecc.get(), std::string(64, '\0')},
      {p256.get(), std::string(other_mecc->public_value())},
      {p256.get(), "\x04" + off_curve_mecc},
  };
  int index = 0;
  for (const auto& [exchange, peer] : cases) {
    EXPECT_EQ(SecretWith(*exchange, peer), "") << "case " << index;
    ++index;
  }
}

TEST(KeyExchangeTest, TidhKeysAreClampedBelowTheOrderAndNeedEnoughBits) {
  // The order of B-163 is slightly above 2^162, so a key cut to its low 162 bits is below the
  // order without any comparison.
  auto clamped = TinyEcdhKeyExchange::New(std::string(24, '\xff'));
  ASSERT_NE(clamped, nullptr);
  // Bits 162 and up are cleared: byte 20 keeps its low two bits, bytes 21 to 23 become zero.
  EXPECT_EQ(ToHex(clamped->private_key().substr(19)), "ff03000000");
  // Bit n is in byte n / 8, lowest bit first: 0x80 in byte 9 is bit 9 * 8 + 7 = 79. The two keys
  // built here sit on either side of the limit, 80 bits refused and 81 accepted.
  std::string eighty_bits(24, '\0');
  eighty_bits[9] = '\x80';  // bit 79 only: 80 significant bits
  EXPECT_EQ(TinyEcdhKeyExchange::New(eighty_bits), nullptr);
  eighty_bits[10] = '\x01';  // bit 80: 81 significant bits
  EXPECT_NE(TinyEcdhKeyExchange::New(eighty_bits), nullptr);
  // One byte short of the 24 a key must have. It has bits enough, so the length alone is the
  // reason.
  EXPECT_EQ(TinyEcdhKeyExchange::New(std::string(23, '\x01')), nullptr);
}

TEST(KeyExchangeTest, MeccPrivateKeysMustBeInRange) {
  LogCapture capture;
  EXPECT_EQ(MicroEccKeyExchange::New(std::string(31, '\x01')), nullptr);
  EXPECT_TRUE(HasLine(capture, 1, "[KVT]size not match"));
  // A valid key lies between 1 and the order less 1. Zero and the value below have the right size
  // and fail later, when the public key is computed.
  EXPECT_EQ(MicroEccKeyExchange::New(std::string(32, '\0')), nullptr);
  EXPECT_EQ(MicroEccKeyExchange::New(std::string(32, '\xff')), nullptr);  // above the order
  EXPECT_TRUE(HasLine(capture, 1, "[KVT]uECC_compute_public_key fail"));
}

TEST(KeyExchangeTest, PrivateKeysMakeExchangesOfTheirKind) {
  LogCapture capture;
  SimpleRandom random(6);
  for (const KvtTag tag : {kTIDH, kMECC, kP256}) {
    PrivateKey key = CreatePrivatKeyForKeyExchange(tag, &random);
    ASSERT_FALSE(key.empty());
    auto first = CreateLocalSynchronousKeyExchange(tag, key);
    // Both ways must start from the same private key: equal public values show that neither made a
    // fresh one.
    auto second = key.CreateLocalSynchronousKeyExchange();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type(), tag);
    EXPECT_EQ(first->public_value(), second->public_value());
  }
  EXPECT_TRUE(CreatePrivatKeyForKeyExchange(MakeKvtTag('X', 'X', 'X', 'X'), &random).empty());
  EXPECT_TRUE(HasLine(capture, 4, "[KVT]Unknown key exchange method: XXXX"));
  // kAESG names a cipher, so it is refused here although it is a tag in use elsewhere.
  EXPECT_EQ(CreateLocalSynchronousKeyExchange(kAESG, &random), nullptr);
  // Raw bytes cannot become a kP256 exchange. The result is null with a logged line, not an
  // exchange of another kind.
  PureContentCryptoPrivateKey bytes_for_p256(kP256, SensitiveBuffer(32));
  EXPECT_EQ(bytes_for_p256.CreateLocalSynchronousKeyExchange(), nullptr);
  EXPECT_TRUE(HasLine(capture, 4, "[KVT]Pure content private key isn't available under system crypto"));
}

TEST(KeyExchangeTest, StoresListTheirKindsInTheirOwnOrders) {
  SimpleRandom random(7);
  auto private_keys = KeyExchangePrivateKeyStore::Create(&random);
  EXPECT_EQ(private_keys->KeyExchangeTypes(), (KvtTagVector{kTIDH, kMECC, kP256}));
  // The store works on the private keys it is pointed to, so private_keys has to live as long as
  // the store.
  KeyExchangeStore store(private_keys.get());
  // The same kinds in the opposite order to the private key store's, so neither list can stand in
  // for the other.
  EXPECT_EQ(store.KeyExchangeTypes(), (KvtTagVector{kP256, kMECC, kTIDH}));
  EXPECT_EQ(store.public_value(kMECC).size(), 64u);
  // An unknown kind gives an empty value, so callers can ask without checking the list first.
  EXPECT_TRUE(store.public_value(kAESG).empty());
  std::unique_ptr<const SharedKeyInterface> key;
  EXPECT_FALSE(store.CalculateSharedKeySync(kAESG, "x", &key));
}

class RecordingSharedKeyCallback : public KeyExchangeManager::SharedKeyCallback {
 public:
  explicit RecordingSharedKeyCallback(std::vector<std::string>* results) : results_(results) {}
  void OnSharedKeyCalculated(bool ok, std::unique_ptr<const SharedKeyInterface> key) override {
    // Returns before the key is dereferenced, as a failed request may come without one.
    if (!ok) {
      results_->push_back("failed");
      return;
    }
    const auto& bytes = static_cast<const PureContentSharedKey&>(*key).bytes();
    results_->push_back(ToHex(std::string(bytes.begin(), bytes.end())));
  }

 private:
  std::vector<std::string>* results_;
};

// Writes both kinds of event into one list, so that their order can be checked as well as their
// number.
class Recorder : public KeyExchangeManager::Observer {
 public:
  explicit Recorder(std::vector<std::string>* events) : events_(events) {}
  void OnKeysUpdated(KeyExchangeManager*) override { events_->push_back("keys"); }
  void OnNonceUpdated(KeyExchangeManager*) override { events_->push_back("nonce"); }

 private:
  std::vector<std::string>* events_;
};

TEST(KeyExchangeManagerTest, ComputesOnTheCallersThreadAndSaysSoOnce) {
  VirtualEventLoop loop;
  FakePlatform platform(&loop);
  AutoUpdatingKeyExchangePrivateKeySource source(&platform, time::Time::Delta::FromSeconds(600), nullptr);
  // Has to exist before the manager, whose constructor writes the line looked for below.
  LogCapture capture;
  KeyExchangeManager manager(&platform, 4, 100, &source);
  // Four workers are asked for, but the fallback must be reported once, not once per worker.
  int lines = 0;
  for (const auto& line : capture.lines()) {
    if (line.second == "[KVT][Config] The provided platform interface does not support thread safe sentinel, back to "
                       "single thread") {
      ++lines;
      EXPECT_EQ(line.first, 2);
    }
  }
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(manager.AsyncSupport());
  EXPECT_EQ(manager.nonce(), source.nonce());

  SimpleRandom random(8);
  auto client = CreateLocalSynchronousKeyExchange(kMECC, &random);
  std::vector<std::string> results;
  manager.CalculateSharedKeyPreferAsync(kMECC, client->public_value(),
                                        std::make_unique<RecordingSharedKeyCallback>(&results));
  ASSERT_EQ(results.size(), 1u);  // answered before returning
  EXPECT_EQ(results[0], SecretWith(*client, manager.PublicValue(kMECC)));
  // "short" has 5 bytes where kTIDH needs 48. The request is refused, yet its callback is still
  // called, with ok false.
  manager.CalculateSharedKeyPreferAsync(kTIDH, "short", std::make_unique<RecordingSharedKeyCallback>(&results));
  EXPECT_EQ(results.back(), "failed");
  EXPECT_FALSE(manager.CalculateSharedKeyAsync(kMECC, client->public_value(),
                                               std::make_unique<RecordingSharedKeyCallback>(&results)));
  // Still one secret and one failure: the asynchronous call returned false without calling its
  // callback.
  EXPECT_EQ(results.size(), 2u);
}

TEST(KeyExchangeManagerTest, RotationRenewsKeysBeforeTheNonce) {
  VirtualEventLoop loop;
  FakePlatform platform(&loop);
  AutoUpdatingKeyExchangePrivateKeySource source(&platform, time::Time::Delta::FromSeconds(600), nullptr);
  KeyExchangeManager manager(&platform, 0, 100, &source);
  std::vector<std::string> events;
  Recorder recorder(&events);
  EXPECT_TRUE(manager.RegisterObserver(&recorder));
  // A second registration is turned down. Were it taken, the first rotation would record four
  // events, not two.
  EXPECT_FALSE(manager.RegisterObserver(&recorder));

  const std::string first_public(manager.PublicValue(kP256));
  const std::string first_nonce = manager.nonce();
  // One second short of the interval; the next step reaches 600 exactly, so the two steps fix the
  // moment of the rotation.
  loop.AdvanceBy(time::Time::Delta::FromSeconds(599));
  EXPECT_TRUE(events.empty());
  loop.AdvanceBy(time::Time::Delta::FromSeconds(1));
  // Keys come first, so an observer that is told of the new nonce already finds the new keys in
  // the manager.
  EXPECT_EQ(events, (std::vector<std::string>{"keys", "nonce"}));
  EXPECT_NE(manager.PublicValue(kP256), first_public);
  EXPECT_NE(manager.nonce(), first_nonce);
  EXPECT_EQ(manager.nonce(), source.nonce());
  // The timer must set itself again after firing: the second interval adds two more events to the
  // first two.
  loop.AdvanceBy(time::Time::Delta::FromSeconds(600));
  EXPECT_EQ(events.size(), 4u);
  // The recorder is declared after the manager and is destroyed first, so it is taken out before
  // the manager could be left with its pointer.
  EXPECT_TRUE(manager.UnRegisterObserver(&recorder));
  EXPECT_FALSE(manager.UnRegisterObserver(&recorder));
}

TEST(KeyExchangeManagerTest, ASourceWithoutIntervalNeverRotates) {
  VirtualEventLoop loop;
  FakePlatform platform(&loop);
  AutoUpdatingKeyExchangePrivateKeySource source(&platform, time::Time::Delta::Infinite(), nullptr);
  const std::string nonce = source.nonce();
  EXPECT_EQ(nonce.size(), 32u);
  // A whole day, 144 times the 600 seconds that the other tests use as interval.
  loop.AdvanceBy(time::Time::Delta::FromSeconds(86400));
  EXPECT_EQ(source.nonce(), nonce);
}

TEST(KeyExchangeManagerTest, ADestroyedManagerIsNoLongerToldOfRotations) {
  VirtualEventLoop loop;
  FakePlatform platform(&loop);
  // The source outlives the manager built in the inner block, which therefore has to withdraw from
  // the source when it is destroyed.
  AutoUpdatingKeyExchangePrivateKeySource source(&platform, time::Time::Delta::FromSeconds(10), nullptr);
  { KeyExchangeManager manager(&platform, 0, 100, &source); }
  loop.AdvanceBy(time::Time::Delta::FromSeconds(10));  // must not reach the destroyed manager
  SUCCEED();
}

}  // namespace
}  // namespace quaro::kvt::test
