/*
 * Follows a shared secret on its way to packet protection. HKDF is compared with the crypto
 * library, then its slices with offsets into one long output, and last the finished CrypterPairs
 * of client and server must open each other's packets. Offsets are written out as numbers, so a
 * change in the order or size of the slices fails here even when both sides change alike. The
 * remaining tests cover nonces, hashes and the record of sealed packet numbers.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

#include "kvt/base/random.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/crypto_utils.h"
#include "kvt/crypto/hkdf.h"
#include "kvt/crypto/pure_content_shared_key.h"
#include "kvt/crypto/sealed_packet_numbers.h"
#include "tests/kvt/crypto/crypto_test_util.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

// Runs the same derivation the key code uses. Tests that take it as reference therefore check the
// layout of the output; the bytes themselves are checked against the crypto library in HkdfTest.
std::string Derive(std::string_view secret, std::string_view salt, std::string_view info, size_t length) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(HKDF::Derive(secret, salt, info, length, &out));
  return std::string(out.begin(), out.end());
}

// RFC 5869 HKDF over SHA-224 as the library computes it, with the given input keying material
// and salt.
std::string StandardHkdfSha224(const std::string& ikm, const std::string& salt, const std::string& info,
                               size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched one can be released right
  // away.
  EVP_KDF_free(kdf);
  char digest[] = "SHA224";
  // A size of 0 lets the library measure the digest name itself. No mode is set, so it runs both
  // steps, extract and expand. The casts drop const because the constructors take plain pointers;
  // the inputs are just read.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  EXPECT_EQ(EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}

TEST(HkdfTest, ExtractKeysHmacWithTheSecretOverTheSalt) {
  // RFC 4231 test case 2: HMAC-SHA-224 keyed with "Jefe" over "what do ya want for nothing?".
  const std::string prk = Hex("a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44");
  // With an empty info the first output block is HMAC-SHA-224(PRK, 0x01).
  const uint8_t counter = 1;
  // SHA-224 gives 28 bytes, so the 28 bytes asked for below are exactly the first block, with no
  // part of a second.
  uint8_t block[28];
  unsigned int block_length = 0;
  HMAC(EVP_sha224(), prk.data(), static_cast<int>(prk.size()), &counter, 1, block, &block_length);
  ASSERT_EQ(block_length, 28u);
  EXPECT_EQ(ToHex(Derive("Jefe", "what do ya want for nothing?", "", 28)),
            ToHex(std::string(reinterpret_cast<char*>(block), 28)));
}

TEST(HkdfTest, IsStandardHkdfWithSecretAndSaltExchanged) {
  const std::string secret = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const std::string salt = Hex("000102030405060708090a0b0c");
  const std::string info = Hex("f0f1f2f3f4f5f6f7f8f9");
  // The lengths cover part of a block, one full block, one byte into the second, the 80 bytes that
  // kAESG takes, and the largest length allowed.
  for (const size_t length : {size_t{1}, size_t{28}, size_t{29}, size_t{80}, HKDF::kMaxOutputLength}) {
    // The arguments change places on purpose: extraction here is an HMAC keyed with the secret
    // over the salt, while the standard keys it with the salt.
    EXPECT_EQ(Derive(secret, salt, info, length), StandardHkdfSha224(salt, secret, info, length)) << length;
  }
  // An empty secret is still a key (of length 0).
  EXPECT_EQ(Derive("", salt, info, 40), StandardHkdfSha224(salt, "", info, 40));
}

TEST(HkdfTest, SlicesKeysIvsSubkeyAndHeaderProtectionKeysInOrder) {
  // The sizes add up to 85 bytes. The subkey's 5 bytes push the header protection keys to offsets
  // 53 and 69, off the 8-byte grid, so a slice taken in the wrong order cannot match by chance.
  const std::string all = Derive("secret", "salt", "info", 2 * (16 + 16) + 8 + 8 + 5);
  HKDF hkdf("secret", "salt", "info", 16, 8, 5);
  EXPECT_EQ(hkdf.client_write_key(), all.substr(0, 16));
  EXPECT_EQ(hkdf.server_write_key(), all.substr(16, 16));
  EXPECT_EQ(hkdf.client_write_iv(), all.substr(32, 8));
  EXPECT_EQ(hkdf.server_write_iv(), all.substr(40, 8));
  EXPECT_EQ(hkdf.subkey_secret(), all.substr(48, 5));
  EXPECT_EQ(hkdf.client_hp_key(), all.substr(53, 16));
  EXPECT_EQ(hkdf.server_hp_key(), all.substr(69, 16));

  HKDF no_ivs("secret", "salt", "info", 16, 0, 0);
  EXPECT_TRUE(no_ivs.client_write_iv().empty());
  EXPECT_TRUE(no_ivs.subkey_secret().empty());
  // Without IVs and subkey the header protection keys follow the two write keys directly, at 32
  // and 48, for 64 bytes in all.
  EXPECT_EQ(no_ivs.client_hp_key(), Derive("secret", "salt", "info", 64).substr(32, 16));
}

TEST(HkdfTest, RefusesMoreThan255BlocksAndLogs) {
  LogCapture capture;
  // The other sizes are 0, so the subkey secret alone carries the total to one byte over the
  // limit. The constructor cannot return a failure; it shows as an empty slice and a log line.
  HKDF hkdf("secret", "salt", "info", 0, 0, 0, 0, HKDF::kMaxOutputLength + 1);
  EXPECT_TRUE(hkdf.subkey_secret().empty());
  bool logged = false;
  for (const auto& [severity, text] : capture.lines()) logged |= severity == 2 && text == "[KVT]HKDF fail";
  EXPECT_TRUE(logged);
  std::vector<uint8_t> out;
  EXPECT_FALSE(HKDF::Derive("s", "s", "i", HKDF::kMaxOutputLength + 1, &out));
  EXPECT_TRUE(out.empty());
}

TEST(SharedKeyTest, DescribesItselfWithoutTheSecret) {
  PureContentSharedKey key({0xde, 0xad, 0xbe, 0xef});
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(key.Length(), 4u);
  // The secret begins with the bytes de ad, so finding "dead" would mean that its hex had reached
  // the debug text.
  EXPECT_EQ(key.ToDebugString().find("dead"), std::string::npos);
  EXPECT_TRUE(PureContentSharedKey({}).empty());
}

TEST(SharedKeyTest, OnlyKnowsTheHmacSha224Derivation) {
  LogCapture capture;
  PureContentSharedKey key({1, 2, 3});
  // The cast makes a value other than kHkdfSha224, and the log line must repeat its number. The
  // result is null, so callers have to check it.
  EXPECT_EQ(key.DeriveKeys(static_cast<SharedKeyInterface::KDFType>(1), "salt", "", 16, 8, 0), nullptr);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines().back(), std::make_pair(2, std::string("[KVT]Unsupported key derivation function : 1")));
  auto result = key.DeriveKeys(SharedKeyInterface::kHkdfSha224, "salt", "", 16, 8, 0);
  ASSERT_NE(result, nullptr);
  // The sizes above take 80 bytes, yet 64 serve here: a longer HKDF output begins with the shorter
  // one. The string needs its length of 3 given, as raw bytes need not end in a zero.
  EXPECT_EQ(result->client_write_key(), Derive(std::string("\x01\x02\x03", 3), "salt", "", 64).substr(0, 16));
}

class DeriveKeysTest : public ::testing::Test {
 protected:
  // Spells "shared", the text the tests below give to the reference derivation. The two must stay
  // equal.
  const PureContentSharedKey secret_{{'s', 'h', 'a', 'r', 'e', 'd'}};
  const std::string client_nonce_ = std::string(32, 'c');
  const std::string server_nonce_ = std::string(32, 's');

  // Hides the free function of the same name inside this fixture, which is why the tests write
  // test::Derive for the raw bytes.
  CrypterPair Derive(KvtTag aead, Perspective perspective, std::string_view server_nonce,
                     CryptoUtils::Diversification diversification = CryptoUtils::Diversification::Never()) {
    CrypterPair pair;
    EXPECT_TRUE(CryptoUtils::DeriveKeys(secret_, aead, client_nonce_, server_nonce, "", "", perspective,
                                        diversification, &pair, nullptr));
    return pair;
  }

  // Seals |text| with |from| and opens it with |to|.
  static bool Carries(const CrypterPair& from, const CrypterPair& to, uint64_t packet_number, const std::string& text) {
    // The sealed packet is longer than its text, so the buffer is sized by the encrypter and cut
    // to the real length afterwards.
    std::string buffer(from.encrypter->GetCiphertextSize(text.size()), '\0');
    size_t length = 0;
    if (!from.encrypter->EncryptPacket(packet_number, strings::StringPiece("ad", 2),
                                       strings::StringPiece(text.data(), text.size()), buffer.data(), &length,
                                       buffer.size())) {
      return false;
    }
    buffer.resize(length);
    std::string out(buffer.size(), '\0');
    if (!to.decrypter->DecryptPacket(packet_number, strings::StringPiece("ad", 2),
                                     strings::StringPiece(buffer.data(), buffer.size()), out.data(), &length,
                                     out.size())) {
      return false;
    }
    // Decryption reports how much of the buffer is text; the rest is left out of the comparison. A
    // refused step and a wrong text both give false.
    return out.substr(0, length) == text;
  }
};

TEST_F(DeriveKeysTest, AesgLaysOutKeysIvsAndHeaderKeysOverEightyBytes) {
  // The salt is the client nonce followed by the server nonce. The 80 bytes are two write keys of
  // 16, two IVs of 8 and two header protection keys of 16.
  const std::string all = test::Derive("shared", client_nonce_ + server_nonce_, "", 80);
  const CrypterPair client = Derive(kAESG, Perspective::kClient, server_nonce_);
  const CrypterPair server = Derive(kAESG, Perspective::kServer, server_nonce_);
  // Each side seals with its own write key and opens with the other's, so the client's encrypter
  // and the server's decrypter both hold bytes 0 to 15.
  EXPECT_EQ(client.encrypter->GetKey(), all.substr(0, 16));
  EXPECT_EQ(client.encrypter->GetNoncePrefix(), all.substr(32, 8));
  EXPECT_EQ(client.decrypter->GetKey(), all.substr(16, 16));
  EXPECT_EQ(client.decrypter->GetNoncePrefix(), all.substr(40, 8));
  EXPECT_EQ(server.encrypter->GetKey(), all.substr(16, 16));
  EXPECT_EQ(server.decrypter->GetKey(), all.substr(0, 16));
  const std::string sample(16, 'q');
  HKDF reference("shared", client_nonce_ + server_nonce_, "", 16, 8, 0);
  // On the crypter itself the length of the mask is checked; the places of the header protection
  // keys, 48 and 64, are checked on a plain HKDF with the same inputs.
  EXPECT_EQ(client.encrypter->GenerateHeaderProtectionMask(sample).size(), 16u);
  EXPECT_EQ(reference.client_hp_key(), all.substr(48, 16));
  EXPECT_EQ(reference.server_hp_key(), all.substr(64, 16));

  EXPECT_TRUE(Carries(client, server, 7, "to the server"));
  EXPECT_TRUE(Carries(server, client, 7, "to the client"));
  // The client's decrypter holds the server's key and cannot open the client's own packet. The
  // number is 8 because its encrypter has already sealed 7, so a repeated number cannot be the
  // cause.
  EXPECT_FALSE(Carries(client, client, 8, "not to itself"));
}

TEST_F(DeriveKeysTest, TaesTakesTwoKeysAndNoIvs) {
  // Two write keys and two header protection keys of 16 bytes each; with no IVs between them, 64
  // bytes are enough.
  const std::string all = test::Derive("shared", client_nonce_ + server_nonce_, "", 64);
  const CrypterPair client = Derive(kTAES, Perspective::kClient, server_nonce_);
  const CrypterPair server = Derive(kTAES, Perspective::kServer, server_nonce_);
  EXPECT_EQ(client.encrypter->GetKey(), all.substr(0, 16));
  EXPECT_EQ(server.encrypter->GetKey(), all.substr(16, 16));
  EXPECT_TRUE(Carries(client, server, 1, "over cbc"));
  EXPECT_TRUE(Carries(server, client, 1, "and back"));
}

TEST_F(DeriveKeysTest, WithoutServerNonceTheClientNonceAloneIsTheSalt) {
  const CrypterPair client = Derive(kAESG, Perspective::kClient, "");
  // The client's write key is the first slice, so 16 bytes of output are enough to compare it.
  EXPECT_EQ(client.encrypter->GetKey(), test::Derive("shared", client_nonce_, "", 16));
}

TEST_F(DeriveKeysTest, GivesTheSubkeySecretWhenAskedFor) {
  CrypterPair pair;
  std::string subkey;
  ASSERT_TRUE(CryptoUtils::DeriveKeys(secret_, kAESG, client_nonce_, server_nonce_, "", "", Perspective::kClient,
                                      CryptoUtils::Diversification::Never(), &pair, &subkey));
  // Passing a string asks for a subkey of 6 bytes, taken right after the IVs at 48. In the HKDF
  // layout the header protection keys then move back by 6, so both sides must agree on whether one
  // is asked for.
  EXPECT_EQ(subkey, test::Derive("shared", client_nonce_ + server_nonce_, "", 48 + 6).substr(48, 6));
}

TEST_F(DeriveKeysTest, RefusesUnknownCiphers) {
  CrypterPair pair;
  // kP256 is a key exchange tag and has no cipher to build.
  EXPECT_FALSE(CryptoUtils::DeriveKeys(secret_, kP256, client_nonce_, server_nonce_, "", "", Perspective::kClient,
                                       CryptoUtils::Diversification::Never(), &pair, nullptr));
}

TEST_F(DeriveKeysTest, PendingAndImmediateDiversificationAgree) {
  const std::string nonce(32, 'd');
  // The client starts before it knows the nonce, so its decrypter waits for it, while the server
  // mixes the same nonce into its keys at once.
  const CrypterPair client = Derive(kAESG, Perspective::kClient, server_nonce_, CryptoUtils::Diversification::Pending());
  const CrypterPair server =
      Derive(kAESG, Perspective::kServer, server_nonce_, CryptoUtils::Diversification::Immediate(&nonce));
  // The decrypter has no final key yet. This failed attempt must not keep it from taking the nonce
  // afterwards.
  EXPECT_FALSE(Carries(server, client, 1, "before the nonce"));
  ASSERT_TRUE(client.decrypter->SetDiversificationNonce(nonce));
  // Takes a new packet number, as the server's encrypter has already sealed 1.
  EXPECT_TRUE(Carries(server, client, 2, "after the nonce"));
  EXPECT_TRUE(Carries(client, server, 1, "client keys are not diversified"));
}

TEST_F(DeriveKeysTest, DiversificationModesBelongToOneSide) {
  LogCapture capture;
  const std::string nonce(32, 'd');
  CrypterPair pair;
  EXPECT_FALSE(CryptoUtils::DeriveKeys(secret_, kAESG, client_nonce_, server_nonce_, "", "", Perspective::kServer,
                                       CryptoUtils::Diversification::Pending(), &pair, nullptr));
  EXPECT_FALSE(CryptoUtils::DeriveKeys(secret_, kAESG, client_nonce_, server_nonce_, "", "", Perspective::kClient,
                                       CryptoUtils::Diversification::Immediate(&nonce), &pair, nullptr));
  ASSERT_GE(capture.lines().size(), 2u);
  // Each refusal ends with its own line, so the last two lines stand in the order of the two
  // calls.
  EXPECT_EQ(capture.lines()[capture.lines().size() - 2],
            std::make_pair(4, std::string("[KVT]Pending diversification is only for clients.")));
  EXPECT_EQ(capture.lines().back(),
            std::make_pair(4, std::string("[KVT]Immediate diversification is only for servers.")));
}

TEST(NonceTest, StartsWithBigEndianSecondsThenOrbitThenRandomBytes) {
  // One microsecond short of the next second: the nonce must cut the fraction off, not round it
  // up, and so starts with 01020304.
  const time::Time now = time::Time::FromMicroseconds(int64_t{0x01020304} * 1000000 + 999999);
  SimpleRandom random(42);
  // A second generator with the same seed foretells the 28 bytes that follow the 4 bytes of time.
  SimpleRandom same(42);
  std::string expected_random(28, '\0');
  same.RandBytes(expected_random.data(), 28);

  std::string nonce;
  CryptoUtils::GenerateNonce(now, &random, "", &nonce);
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(ToHex(nonce.substr(0, 4)), "01020304");
  EXPECT_EQ(nonce.substr(4), expected_random);

  SimpleRandom again(42);
  CryptoUtils::GenerateNonce(now, &again, "ORBIT-08", &nonce);
  EXPECT_EQ(nonce.substr(4, 8), "ORBIT-08");
  // An orbit of 8 bytes takes the place of random bytes: 4 + 8 leaves 20 to draw, and these are
  // the first 20 of the same sequence.
  EXPECT_EQ(nonce.substr(12), expected_random.substr(0, 20));
  CryptoUtils::GenerateNonce(now, &again, "short", &nonce);
  // An orbit that is not 8 bytes long is left out, and random bytes fill its place.
  EXPECT_NE(nonce.substr(4, 5), "short");
}

TEST(HashTest, Fnv1a64MatchesThePublishedValues) {
  // Reference values of the FNV-1a 64-bit hash from its authors' test suite.
  EXPECT_EQ(CryptoUtils::FNV1a_64_Hash(""), 0xcbf29ce484222325ull);
  // FNV-1a mixes a byte in before it multiplies, where FNV-1 multiplies first; a single letter is
  // enough to tell them apart.
  EXPECT_EQ(CryptoUtils::FNV1a_64_Hash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(CryptoUtils::FNV1a_64_Hash("foobar"), 0x85944171f73967e8ull);
}

TEST(HashTest, HashCombineFoldsTheValueIn) {
  uint64_t hash = 0;
  CryptoUtils::HashCombine(&hash, 5);
  // Starting from 0 both shifted terms vanish, leaving the constant plus the value. The second
  // step below starts from a hash other than 0 and so covers the shifts.
  EXPECT_EQ(hash, 0x9e3779b9ull + 5);
  const uint64_t before = hash;
  CryptoUtils::HashCombine(&hash, 7);
  EXPECT_EQ(hash, before ^ (0x9e3779b9ull + (before << 6) + (before >> 2) + 7));
}

TEST(SealedPacketNumbersTest, RemembersEveryNumberInFewRanges) {
  SealedPacketNumbers sealed;
  // Counting up grows a range at its end and counting down grows one at its start: 100 to 199 and
  // 251 to 300 make two ranges.
  for (uint64_t n = 100; n < 200; ++n) EXPECT_TRUE(sealed.Insert(n));
  for (uint64_t n = 300; n > 250; --n) EXPECT_TRUE(sealed.Insert(n));
  EXPECT_EQ(sealed.range_count(), 2u);
  EXPECT_TRUE(sealed.Insert(0));
  // At the two ends of the number range, looking for a neighbour by adding or subtracting 1 would
  // wrap around. 0 and UINT64_MAX must stay apart.
  EXPECT_TRUE(sealed.Insert(UINT64_MAX));
  // Fills the gap, and 250 joins the two ranges into 100 to 300. With 0 and UINT64_MAX on their
  // own that makes three.
  for (uint64_t n = 200; n <= 250; ++n) EXPECT_TRUE(sealed.Insert(n));
  EXPECT_EQ(sealed.range_count(), 3u);
  // A number already held is refused wherever it lies: alone, at either edge of a range, or at 225
  // in the part filled last.
  for (const uint64_t n : {uint64_t{0}, uint64_t{100}, uint64_t{225}, uint64_t{300}, UINT64_MAX}) {
    EXPECT_FALSE(sealed.Insert(n)) << n;
  }
  EXPECT_FALSE(sealed.Contains(99));
  EXPECT_FALSE(sealed.Contains(301));
  sealed.Clear();
  // After Clear the numbers count as new again, so 100 is accepted a second time.
  EXPECT_TRUE(sealed.Insert(100));
}

}  // namespace
}  // namespace quaro::kvt::test
