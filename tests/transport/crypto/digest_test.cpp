// Digests and HMAC of the qmo_ layer against FIPS 180 / RFC 1321 examples, RFC 4231 and the
// openssl command line; PBKDF2 against RFC 6070 and the bytes-to-key chain against the library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "tests/support/OpenSslTool.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/utils/crypto/qmo_crypto.h"

namespace {

using quaro::test::U8;
using xq::test::FromHex;
using xq::test::ToHex;

// Runs one update and one final on the handle and returns the digest as hex. It neither resets nor
// destroys the handle, so callers can check what a second run does, and they remain its owner.
// HMAC handles have the same type and go through here as well.
std::string DigestOf(qmo_digest_t* digest, const std::string& data) {
  qmo_digest_update(digest, U8(data), data.size());
  std::string out(qmo_digest_get_digest_size(digest), '\0');
  qmo_digest_final(digest, reinterpret_cast<uint8_t*>(out.data()));
  return ToHex(out);
}

// Digests of "abc": RFC 1321 (MD5), FIPS 180 examples (SHA family).
TEST(Digest, HashesAbcToPublishedValues) {
  // The selectors don't follow digest size: 3 is SHA-256 and 4 is the shorter SHA-224, as the 64
  // and 56 hex digits show. 1 is MD5, 2 SHA-1, 5 SHA-384 and 6 SHA-512.
  const std::vector<std::pair<int, const char*>> cases = {
      {1, "900150983cd24fb0d6963f7d28e17f72"},
      {2, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {4, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {5, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {6, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
          "ce80e2a9ac94fa54ca49f"},
  };
  for (auto [selector, expected] : cases) {
    qmo_digest_t* digest = qmo_digest_create(selector);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(DigestOf(digest, "abc"), expected) << selector;
    // SHA-384 and SHA-512 work on 128-byte blocks, the other four on 64-byte blocks.
    EXPECT_EQ(qmo_digest_get_block_size(digest), selector >= 5 ? 128u : 64u);
    // A reset starts over; a second Final without one repeats the digest.
    qmo_digest_reset(digest);
    EXPECT_EQ(DigestOf(digest, "abc"), expected);
    // There is no reset before this call, so the bytes of "more" must leave no trace in the
    // result.
    EXPECT_EQ(DigestOf(digest, "more"), expected);
    qmo_digest_destroy(digest);
  }
  // Valid selectors run from 1 to 6; the neighbours on both sides must give null.
  EXPECT_EQ(qmo_digest_create(0), nullptr);
  EXPECT_EQ(qmo_digest_create(7), nullptr);
}

TEST(Digest, AgreesWithOpensslDgstOnData) {
  // 1000 bytes cover several blocks and end inside one: 15 blocks of 64 leave 40 bytes, and 7
  // blocks of 128 leave 104.
  const std::string data(1000, 'x');
  const std::vector<std::pair<int, const char*>> cases = {{2, "-sha1"}, {3, "-sha256"}, {6, "-sha512"}};
  for (auto [selector, flag] : cases) {
    // With -binary the tool writes raw digest bytes, so both sides pass through the same ToHex
    // before they are compared.
    auto reference = xq::test::RunOpenSsl({"dgst", flag, "-binary"}, data);
    ASSERT_TRUE(reference.has_value());
    qmo_digest_t* digest = qmo_digest_create(selector);
    EXPECT_EQ(DigestOf(digest, data), ToHex(*reference));
    qmo_digest_destroy(digest);
  }
}

// RFC 4231 test cases 1, 2 and 6 (key longer than a block).
TEST(Hmac, MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    int selector;
    const char* mac;
  };
  // At 131 bytes the key is longer than the 64-byte block of SHA-256, so HMAC has to hash it first
  // and use the digest as the key.
  const std::string big_key(131, '\xaa');
  const std::string big_data = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", 3, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::string(20, '\x0b'), "Hi There", 4, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {std::string(20, '\x0b'), "Hi There", 5,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {std::string(20, '\x0b'), "Hi There", 6,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", 3, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {big_key, big_data, 3, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    qmo_digest_t* hmac = qmo_digest_create_hmac(c.selector, U8(c.key), c.key.size());
    ASSERT_NE(hmac, nullptr);
    EXPECT_EQ(DigestOf(hmac, c.data), c.mac) << c.selector;
    // A reset must keep the key: the second run is given only the data and still has to produce
    // the same MAC.
    qmo_digest_reset(hmac);
    EXPECT_EQ(DigestOf(hmac, c.data), c.mac) << "after reset";
    qmo_digest_destroy(hmac);
  }
}

TEST(Hmac, TakesAnEmptyKeyButNotAMissingOne) {
  // This byte only provides a valid address. Passed with length 0 it makes an empty key, which is
  // distinct from a null pointer.
  const uint8_t key = 0;
  qmo_digest_t* hmac = qmo_digest_create_hmac(3, &key, 0);
  ASSERT_NE(hmac, nullptr);
  uint8_t reference[32];
  unsigned int length = 0;
  // The temporary "data" string lives until this call returns, so the pointer taken from it
  // remains valid throughout.
  HMAC(EVP_sha256(), &key, 0, U8(std::string("data")), 4, reference, &length);
  EXPECT_EQ(DigestOf(hmac, "data"), ToHex(std::string(reinterpret_cast<char*>(reference), length)));
  qmo_digest_destroy(hmac);
  // A null key is refused even when its length is 0.
  EXPECT_EQ(qmo_digest_create_hmac(3, nullptr, 0), nullptr);
  EXPECT_EQ(qmo_digest_create_hmac(9, &key, 0), nullptr);
}

// RFC 6070 PBKDF2-HMAC-SHA1 vectors (the 16 777 216-iteration case left out for time).
TEST(KeyDerivation, Pbkdf2MatchesRfc6070) {
  struct Case {
    std::string password;
    std::string salt;
    size_t iterations;
    const char* key;
  };
  // The last row gives explicit lengths of 9 and 5 because a string built from a plain literal
  // would stop at the embedded zero byte.
  const std::vector<Case> cases = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    // The expected hex sets the output length. 40 digits ask for 20 bytes, one SHA-1 digest; 50
    // digits ask for 25 and need a second block; 32 digits ask for 16 and cut the first block
    // short.
    std::string out(FromHex(c.key).size(), '\0');
    ASSERT_EQ(qmo_key_derivation_pbkdf2(2, U8(c.password), c.password.size(), U8(c.salt), c.salt.size(),
                                        c.iterations, reinterpret_cast<uint8_t*>(out.data()), out.size()),
              1);
    EXPECT_EQ(ToHex(out), c.key);
  }
  uint8_t out[16];
  // 0 is no valid digest selector, so the derivation must report failure.
  EXPECT_EQ(qmo_key_derivation_pbkdf2(0, U8(cases[0].password), 8, U8(cases[0].salt), 4, 1, out, sizeof(out)), 0);
}

// The bytes-to-key chain equals the library's classic derivation for a cipher of the same key and
// IV lengths: AES-128-CBC for selector 1, and AES-256-XTS (64-byte key, 16-byte IV) for selector 15.
TEST(KeyDerivation, Pbkdf1MatchesTheLibraryBytesToKey) {
  // The cipher only tells EVP_BytesToKey how many key and IV bytes to produce; nothing is
  // encrypted with it.
  struct Case {
    int selector;
    const EVP_CIPHER* cipher;
    int digest;
    const EVP_MD* md;
    size_t count;
  };
  // The rows differ in how far the chain runs. Selector 1 needs 16 + 16 = 32 bytes, which one
  // SHA-256 digest covers. Selector 15 needs 64 + 16 = 80 bytes, so five 16-byte MD5 digests are
  // chained. Counts above 1 hash each digest repeatedly.
  const std::vector<Case> cases = {{1, EVP_aes_128_cbc(), 3, EVP_sha256(), 1},
                                   {1, EVP_aes_128_cbc(), 3, EVP_sha256(), 1000},
                                   {15, EVP_aes_256_xts(), 1, EVP_md5(), 1},
                                   {15, EVP_aes_256_xts(), 1, EVP_md5(), 3}};
  const std::string password = "secret";
  // The salt must be 8 bytes: EVP_BytesToKey reads exactly that many, and neither call is given a
  // salt length.
  const std::string salt = "saltsalt";
  for (const Case& c : cases) {
    // Both buffers fit the largest case and start as zeros. For selector 1 only 16 key bytes are
    // filled, so comparing all 64 also shows that nothing was written past the key.
    uint8_t key[64] = {};
    uint8_t iv[16] = {};
    ASSERT_EQ(qmo_key_derivation_pbkdf1(c.selector, c.digest, U8(password), password.size(), U8(salt), c.count, key,
                                        iv),
              1);
    uint8_t ref_key[64] = {};
    uint8_t ref_iv[16] = {};
    EVP_BytesToKey(c.cipher, c.md, U8(salt), U8(password), static_cast<int>(password.size()),
                   static_cast<int>(c.count), ref_key, ref_iv);
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(key), 64)),
              ToHex(std::string(reinterpret_cast<char*>(ref_key), 64)));
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(iv), 16)),
              ToHex(std::string(reinterpret_cast<char*>(ref_iv), 16)));
  }
}

TEST(KeyDerivation, Pbkdf1AgreesWithOpensslEncPrintout) {
  // -P prints the salt, key and IV and exits without encrypting. With no -pbkdf2 or -iter option
  // the tool uses the bytes-to-key chain with a count of 1, matching the call below.
  auto printout = xq::test::RunOpenSsl(
      {"enc", "-aes-128-cbc", "-P", "-md", "sha256", "-S", "0102030405060708", "-pass", "pass:secret"});
  ASSERT_TRUE(printout.has_value());
  const std::string salt = FromHex("0102030405060708");
  const std::string password = "secret";
  uint8_t key[16];
  uint8_t iv[16];
  ASSERT_EQ(qmo_key_derivation_pbkdf1(1, 3, U8(password), password.size(), U8(salt), 1, key, iv), 1);
  // The tool prints hex in capitals while ToHex yields lower case, so the derived value is
  // converted before the search.
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(c));
    return s;
  };
  EXPECT_NE(printout->find("key=" + upper(ToHex(std::string(reinterpret_cast<char*>(key), 16)))), std::string::npos);
  // The space before the equals sign belongs to the tool's layout; without it the search finds
  // nothing.
  EXPECT_NE(printout->find("iv =" + upper(ToHex(std::string(reinterpret_cast<char*>(iv), 16)))), std::string::npos);
  // Null outputs still consume their bytes; a missing password fails.
  EXPECT_EQ(qmo_key_derivation_pbkdf1(1, 3, U8(password), password.size(), nullptr, 1, nullptr, nullptr), 1);
  // The null salt was accepted just above, so the missing password is what makes this call fail;
  // in the next one it is digest selector 0.
  EXPECT_EQ(qmo_key_derivation_pbkdf1(1, 3, nullptr, 0, nullptr, 1, key, iv), 0);
  EXPECT_EQ(qmo_key_derivation_pbkdf1(1, 0, U8(password), password.size(), nullptr, 1, key, iv), 0);
}

}  // namespace
