/*
 * Checks how a server proves its configuration and how it keeps that configuration current. The
 * verifier tests sign with certificates from a test root and expect a refusal at the chain, the
 * host name or the signature, told apart by the log. A small cache of chain verdicts is tested for
 * its lifetime and eviction. The server configuration tests use a virtual event loop, whose clock
 * they advance to rotate the keys, and check that configurations, ids and remembered client offers
 * follow the key source's nonce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt/crypto/auto_updating_key_exchange_private_key_source.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/key_exchange_manager.h"
#include "kvt/crypto/proof_source.h"
#include "kvt/crypto/proof_verifier.h"
#include "kvt/crypto/proof_verifier_certs_cache.h"
#include "kvt/crypto/server_config_cache.h"
#include "tests/kvt/crypto/crypto_test_util.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/test_proof_source.h"
#include "tests/support/TestCertificates.h"
#include "transport/utils/crypto/digest.h"
#include "transport/utils/crypto/root_certificates.h"

namespace quaro::kvt::test {
namespace {

using time::Time;

// Searching backwards from position 0 can match only at the start of the line. All lines captured
// so far are looked at, so a message from an earlier step of the same test counts too.
bool LoggedStartingWith(const LogCapture& capture, const std::string& start) {
  for (const auto& line : capture.lines()) {
    if (line.second.rfind("[KVT]" + start, 0) == 0) return true;
  }
  return false;
}

// A test root installed as the deployment's root for the life of the fixture, and a server
// certificate for "kvt.example" issued by it.
class ProofVerifierTest : public ::testing::Test {
 protected:
  ProofVerifierTest() {
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. The test root already exists here, as members are initialised before the body
    // runs.
    EXPECT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca_.certificate().cert_pem));
    xq::test::CertificateSpec spec;
    spec.common_name = "kvt.example";
    spec.dns_names = {"kvt.example"};
    server_ = ca_.Issue(spec);
  }
  // The root is set through a free function and is not held by the fixture, so without this reset
  // it would stay installed for later tests.
  ~ProofVerifierTest() override { utils::crypto::internal::SetOnPremisesRootCA(""); }

  // Signs one configuration and presents another, so a test can let the two differ. The signature
  // is made with the key of server_, whatever chain is passed in.
  bool Verify(const std::string& hostname, const std::string& signed_config, const std::string& sent_config,
              const std::vector<std::string>& certs, const std::vector<std::string>& verify_names = {}) {
    const std::string signature = SignWithPemKey(server_.key_pem, ProofSignedContent(kClientHello, signed_config));
    std::unique_ptr<ProofVerifier> verifier(ProofVerifier::Create());
    return verifier->VerifyProof(hostname, 443, sent_config, kClientHello, certs, signature, nullptr,
                                 Time::FromMilliseconds(1), verify_names);
  }

  const std::string kClientHello = "serialised client hello";
  const std::string kServerConfig = "serialised server configuration";
  xq::test::TestCa ca_{"KVT Test Root"};
  xq::test::TestCertificate server_;
};

// The chain is accepted with and without the root in it, because the installed root completes it.
TEST_F(ProofVerifierTest, AcceptsATrustedChainSignedByItsLeaf) {
  EXPECT_TRUE(Verify("kvt.example", kServerConfig, kServerConfig, {server_.cert_pem, ca_.certificate().cert_pem}));
  EXPECT_TRUE(Verify("kvt.example", kServerConfig, kServerConfig, {server_.cert_pem}));
}

TEST_F(ProofVerifierTest, AConfigurationDifferingInOneByteFailsAtTheSignature) {
  LogCapture capture;
  std::string sent = kServerConfig;
  // Only the copy that is sent changes. Chain and host name stay valid, so the signature is the
  // one check left to fail.
  sent[4] ^= 0x01;
  EXPECT_FALSE(Verify("kvt.example", kServerConfig, sent, {server_.cert_pem}));
  EXPECT_TRUE(LoggedStartingWith(capture, "Fail to verify signature: "));
}

TEST_F(ProofVerifierTest, TheLeafMustBeValidForTheHostOrAVerifyName) {
  LogCapture capture;
  EXPECT_FALSE(Verify("other.example", kServerConfig, kServerConfig, {server_.cert_pem}));
  EXPECT_TRUE(LoggedStartingWith(capture, "Fail to verify hostname: other.example, from content: "));
  // The host name does not match, but one matching verify name is enough, and it need not be the
  // first.
  EXPECT_TRUE(Verify("other.example", kServerConfig, kServerConfig, {server_.cert_pem}, {"x.example", "kvt.example"}));
  // An empty host name is refused even though the verify name would match.
  EXPECT_FALSE(Verify("", kServerConfig, kServerConfig, {server_.cert_pem}, {"kvt.example"}));
}

TEST_F(ProofVerifierTest, UntrustedOrMissingChainsAreRefused) {
  LogCapture capture;
  xq::test::CertificateSpec spec;
  spec.common_name = "kvt.example";
  spec.dns_names = {"kvt.example"};
  const auto self_signed = xq::test::SelfSigned(spec);
  // Signed with the self-signed certificate's own key, so the signature is right and only the
  // missing trust in the chain can cause the refusal.
  const std::string signature = SignWithPemKey(self_signed.key_pem, ProofSignedContent(kClientHello, kServerConfig));
  std::unique_ptr<ProofVerifier> verifier(ProofVerifier::Create());
  EXPECT_FALSE(verifier->VerifyProof("kvt.example", 443, kServerConfig, kClientHello, {self_signed.cert_pem},
                                     signature, nullptr, Time::FromMilliseconds(1), {}));
  EXPECT_TRUE(LoggedStartingWith(capture, "Failed to verify certificates, error: "));
  EXPECT_TRUE(LoggedStartingWith(capture, "Fail to verify cert from remote"));

  // With no certificate there is no leaf to take a key from, and this has a message of its own.
  EXPECT_FALSE(Verify("kvt.example", kServerConfig, kServerConfig, {}));
  EXPECT_TRUE(LoggedStartingWith(capture, "Not found cert for proof material"));

  // Chosen to match the host name, so that expiry is what the log reports. Verify signs with
  // another certificate's key, but the expected message comes from the chain check.
  EXPECT_FALSE(Verify("localhost", kServerConfig, kServerConfig, {ca_.ExpiredLocalhost().cert_pem}));
  EXPECT_TRUE(LoggedStartingWith(capture, "Failed to verify certificates, error: 10, reason: kCertHasExpired"));
}

TEST(ProofSignatureTest, PrefixIsSpacesContextAndAZeroByte) {
  const std::string prefix(kKvtSignaturePrefix);
  // 64 spaces, 27 characters of context and the zero byte. A conversion that stopped at the zero
  // byte would give 91.
  ASSERT_EQ(prefix.size(), 92u);
  EXPECT_EQ(prefix.substr(0, 64), std::string(64, ' '));
  EXPECT_EQ(prefix.back(), '\0');
  const std::string content = ProofSignedContent("hello", "config");
  // The content is the prefix, the 32-byte SHA-256 of the client hello and then the configuration
  // itself, unhashed: 92 + 32 + 6 = 130 bytes.
  ASSERT_EQ(content.size(), 92u + 32u + 6u);
  // SHA-256("hello"), the well-known digest.
  EXPECT_EQ(ToHex(content.substr(92, 32)), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The configuration starts at 92 + 32 = 124.
  EXPECT_EQ(content.substr(124), "config");
}

// Creation returns null, and the reason is both logged and put in the error map under the
// certificate's file name, not the key's.
TEST(ProofSourceTest, ThisSystemHasNone) {
  LogCapture capture;
  ConfigErrorMap result;
  EXPECT_EQ(ProofSource::Create(nullptr, 0, time::Time::Delta::FromMilliseconds(100), {{"a.crt", "a.key"}}, &result),
            nullptr);
  EXPECT_EQ(result, (ConfigErrorMap{{"a.crt", "no available proof source can be used"}}));
  EXPECT_TRUE(LoggedStartingWith(capture, "no available proof source can be used"));
}

// A verdict is still valid at exactly 30 seconds and unknown at 31. The time is passed in by the
// caller, so the test needs no clock.
TEST(ProofVerifierCertsCacheTest, RemembersVerdictsForThirtySeconds) {
  ProofVerifierCertsCache cache;
  const Time now = Time::FromMilliseconds(1000000);
  const std::vector<std::string> good = {"leaf", "root"};
  const std::vector<std::string> bad = {"other leaf"};
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now, good), ProofVerifierCertsCache::kUnknown);
  cache.InsertProofVerifierCertsRet(now, good, true);
  cache.InsertProofVerifierCertsRet(now, bad, false);
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now + time::Time::Delta::FromSeconds(30), good),
            ProofVerifierCertsCache::kVerifiedSuccess);
  // Failures are remembered as well. The caller has to tell three answers apart, as a known
  // failure is not the same as an unknown chain.
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now, bad), ProofVerifierCertsCache::kVerifiedFailure);
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now + time::Time::Delta::FromSeconds(31), good),
            ProofVerifierCertsCache::kUnknown);
  // The same certificates in another order are another chain.
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now, {"root", "leaf"}), ProofVerifierCertsCache::kUnknown);
}

// Three chains fit, and a lookup counts as use. Reading "a" makes "b" the oldest, so inserting "d"
// drops "b" and keeps "a", although "a" was inserted first.
TEST(ProofVerifierCertsCacheTest, KeepsTheThreeMostRecentChains) {
  ProofVerifierCertsCache cache;
  const Time now = Time::FromMilliseconds(1000000);
  for (const char* chain : {"a", "b", "c"}) cache.InsertProofVerifierCertsRet(now, {chain}, true);
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now, {"a"}), ProofVerifierCertsCache::kVerifiedSuccess);
  cache.InsertProofVerifierCertsRet(now, {"d"}, true);
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now, {"b"}), ProofVerifierCertsCache::kUnknown);
  EXPECT_EQ(cache.GetProofVerifierCertsCacheRet(now, {"a"}), ProofVerifierCertsCache::kVerifiedSuccess);
  EXPECT_NE(ProofVerifierCertsCache::Instance(), nullptr);
}

// The members depend on each other in the order they are declared: each one is given a pointer to
// one above it. Moving one up would pass the address of an object not yet built.
class ServerConfigCacheTest : public ::testing::Test {
 protected:
  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_};
  // Rotates its keys every 600 seconds, the step by which the tests below advance the loop.
  AutoUpdatingKeyExchangePrivateKeySource source_{&platform_, time::Time::Delta::FromSeconds(600), nullptr};
  KeyExchangeManager manager_{&platform_, 0, 100, &source_};
  ServerConfigCache cache_{&manager_};
};

// Computes a configuration id apart from the cache. The digest is returned as 32 raw bytes, not as
// hex, because the id is stored that way.
std::string Sha256Of(const memory::MemSlice& slice) {
  auto digest = utils::crypto::internal::Digest::Create(3, false, nullptr, 0);
  digest->Update(slice.Data(), slice.Length());
  uint8_t out[32];
  digest->Final(out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Three key exchanges and two ciphers give the six configurations. Each must name its own pair and
// carry the public value and nonce the manager holds at the moment.
TEST_F(ServerConfigCacheTest, OffersEveryKeyExchangeWithEveryCipher) {
  EXPECT_EQ(cache_.size(), 6u);
  for (const KvtTag key_exchange : {kTIDH, kMECC, kP256}) {
    for (const KvtTag aead : {kTAES, kAESG}) {
      const KvtTagValueMap* config = cache_.GetServerConfig(key_exchange, aead);
      ASSERT_NE(config, nullptr);
      uint32_t value = 0;
      ASSERT_TRUE(config->get_tag(kKEXS, &value));
      EXPECT_EQ(value, key_exchange);
      ASSERT_TRUE(config->get_tag(kAEAD, &value));
      EXPECT_EQ(value, aead);
      std::string_view bytes;
      ASSERT_TRUE(config->get_tag(kPUBS, &bytes));
      EXPECT_EQ(bytes, manager_.PublicValue(key_exchange));
      ASSERT_TRUE(config->get_tag(kNONC, &bytes));
      EXPECT_EQ(bytes, manager_.nonce());

      // A copy, so that removing a tag leaves the cached configuration alone. The id is read from
      // the original, since the view would lose its bytes if they were removed.
      KvtTagValueMap without_id = *config;
      std::string_view id;
      ASSERT_TRUE(config->get_tag(kSCID, &id));
      without_id.remove_tag(kSCID);
      memory::MemSlice serialized;
      ASSERT_TRUE(without_id.SerializeTo(&serialized));
      // The id is the digest of the serialised configuration without the id, which could not
      // contain its own digest.
      EXPECT_EQ(id, Sha256Of(serialized));
    }
  }
  // A key exchange tag in the cipher's place matches no configuration and gives null.
  EXPECT_EQ(cache_.GetServerConfig(kMECC, kP256), nullptr);
  std::string_view taes_id;
  std::string_view aesg_id;
  cache_.GetServerConfig(kMECC, kTAES)->get_tag(kSCID, &taes_id);
  cache_.GetServerConfig(kMECC, kAESG)->get_tag(kSCID, &aesg_id);
  // The two configurations share key exchange, public value and nonce, so the cipher alone is
  // enough to change the id.
  EXPECT_NE(taes_id, aesg_id);
}

// An offer is a repeat only if everything matches: another cipher or another client nonce makes it
// new. After 600 seconds the keys have changed and the same offer is accepted again, as it now
// leads to other keys.
TEST_F(ServerConfigCacheTest, RemembersClientOffersUntilTheKeysChange) {
  const std::string nonce(32, 'n');
  EXPECT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "public", nonce));
  EXPECT_FALSE(cache_.RecordClientOffer(kP256, kAESG, "public", nonce));
  EXPECT_TRUE(cache_.RecordClientOffer(kP256, kTAES, "public", nonce));
  EXPECT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "public", std::string(32, 'm')));
  loop_.AdvanceBy(time::Time::Delta::FromSeconds(600));
  EXPECT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "public", nonce));
}

TEST_F(ServerConfigCacheTest, RotationRenewsKeysNonceAndIds) {
  std::string_view id;
  ASSERT_TRUE(cache_.GetServerConfig(kP256, kAESG)->get_tag(kSCID, &id));
  // Copied into a string, because the view points into a configuration that the rotation below
  // replaces. The old nonce is copied for the same reason.
  const std::string old_id(id);
  const std::string old_nonce = manager_.nonce();
  loop_.AdvanceBy(time::Time::Delta::FromSeconds(600));
  ASSERT_NE(manager_.nonce(), old_nonce);
  std::string_view nonce;
  ASSERT_TRUE(cache_.GetServerConfig(kP256, kAESG)->get_tag(kNONC, &nonce));
  EXPECT_EQ(nonce, manager_.nonce());
  // The nonce and the public value are part of what the id is computed from, so new ones must lead
  // to a new id.
  ASSERT_TRUE(cache_.GetServerConfig(kP256, kAESG)->get_tag(kSCID, &id));
  EXPECT_NE(id, old_id);
}

// Offers are never forgotten under the nonce they were taken with, or a replay of a forgotten one
// would lead to the keys it led to before: a full record is started afresh under a new nonce.
TEST_F(ServerConfigCacheTest, AFullRecordOfOffersRenewsTheNonceRatherThanForgetOne) {
  const std::string client_nonce(32, 'n');
  ASSERT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "first", client_nonce));
  const std::string first_nonce = manager_.nonce();
  std::string_view id;
  ASSERT_TRUE(cache_.GetServerConfig(kP256, kAESG)->get_tag(kSCID, &id));
  const std::string first_id(id);
  // Starts at 1 because "first" already takes one place. The loop therefore fills the record to
  // its limit without passing it.
  for (size_t i = 1; i < ServerConfigCache::kMaxRememberedOffers; ++i) {
    ASSERT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "other " + std::to_string(i), client_nonce));
  }
  // A repeat is recognised even when the record is full, and it does not cause a renewal.
  // Otherwise replaying old offers would be enough to force new nonces.
  EXPECT_FALSE(cache_.RecordClientOffer(kP256, kAESG, "first", client_nonce));
  EXPECT_EQ(manager_.nonce(), first_nonce);

  // One more offer: the record is full.
  EXPECT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "one more", client_nonce));
  // The offer that found the record full is accepted, but the nonce has been renewed for it, and
  // the configurations and their ids change along with it.
  EXPECT_NE(manager_.nonce(), first_nonce);
  std::string_view nonce;
  ASSERT_TRUE(cache_.GetServerConfig(kP256, kAESG)->get_tag(kNONC, &nonce));
  EXPECT_EQ(nonce, manager_.nonce());
  ASSERT_TRUE(cache_.GetServerConfig(kP256, kAESG)->get_tag(kSCID, &id));
  EXPECT_NE(id, first_id);
  // The first offer is served again only under the new nonce, that is towards new keys, and once.
  EXPECT_TRUE(cache_.RecordClientOffer(kP256, kAESG, "first", client_nonce));
  EXPECT_FALSE(cache_.RecordClientOffer(kP256, kAESG, "first", client_nonce));
  // The offer that caused the renewal is itself the first entry of the new record, so it cannot be
  // repeated either.
  EXPECT_FALSE(cache_.RecordClientOffer(kP256, kAESG, "one more", client_nonce));
}

// A host's source that keeps one nonce.
class OneNoncePrivateKeySource : public KeyExchangePrivateKeySource {
 public:
  // No keys are handed out. Recording offers depends on the nonce, not on the private keys.
  std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const override { return nullptr; }
  const std::string& nonce() const override { return nonce_; }
  // Visitors are dropped, so nobody is ever told of a change, and none happens.
  void RegisterVisitor(Visitor*) override {}

 private:
  // A member and not a temporary, because nonce() returns a reference to it.
  std::string nonce_ = std::string(32, 'n');
};

// With a source that cannot renew its nonce, the cache has to choose between forgetting an offer
// and refusing a new one, and it refuses.
TEST(ServerConfigCacheFixedNonceTest, AFullRecordRefusesNewOffersWhenNoNewNonceCanBeHad) {
  VirtualEventLoop loop;
  FakePlatform platform{&loop};
  OneNoncePrivateKeySource source;
  KeyExchangeManager manager{&platform, 0, 100, &source};
  ServerConfigCache cache{&manager};
  const std::string client_nonce(32, 'c');
  // Starts at 0, as nothing was recorded before, so all places are taken when the loop ends.
  for (size_t i = 0; i < ServerConfigCache::kMaxRememberedOffers; ++i) {
    ASSERT_TRUE(cache.RecordClientOffer(kP256, kAESG, "offer " + std::to_string(i), client_nonce));
  }
  EXPECT_FALSE(cache.RecordClientOffer(kP256, kAESG, "one more", client_nonce));
  // The oldest offer is still remembered. Both refusals look the same to the caller: false means
  // either a repeat or a full record.
  EXPECT_FALSE(cache.RecordClientOffer(kP256, kAESG, "offer 0", client_nonce));
}

}  // namespace
}  // namespace quaro::kvt::test
