// AES ciphers of the qmo_ layer against NIST SP 800-38A, the GCM specification's test cases,
// IEEE 1619 XTS and the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/OpenSslTool.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/utils/crypto/qmo_crypto.h"

namespace {

using quaro::test::U8;
using xq::test::FromHex;
using xq::test::ToHex;

// Owns one handle of the C interface for the length of a test. Copying is deleted because the
// destructor destroys the handle, and two copies would destroy it twice. The constructor doesn't
// check for failure: a selector and key the library refuses leave a null handle, which a test has
// to check for itself.
struct Cipher {
  explicit Cipher(int selector, const std::string& key) {
    qmo_symmetric_key_t* k = qmo_symmetric_key_create_empty();
    qmo_symmetric_key_import(k, U8(key), key.size());
    handle = qmo_symmetric_create(selector, k);
    qmo_symmetric_key_destroy(k);  // the cipher keeps its own share of the key
  }
  // Also runs when creation failed, so it relies on qmo_symmetric_destroy accepting null, which
  // NullHandlesAnswerZero exercises.
  ~Cipher() { qmo_symmetric_destroy(handle); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // An empty iv or aad is passed as a null pointer with length 0. The requested tag length is the
  // size the tag string already has, so the caller must size it first, as in tag(16, '\0'); an
  // empty string would ask for zero bytes.
  std::string Encrypt(const std::string& in, const std::string& iv, const std::string& aad = {},
                      std::string* tag = nullptr) {
    // The 16 spare bytes leave room for a whole CBC padding block: 16 bytes of input need 32 of
    // output.
    std::string out(in.size() + 16, '\0');
    const size_t n = qmo_symmetric_encrypt(handle, U8(in), in.size(), iv.empty() ? nullptr : U8(iv), iv.size(),
                                           aad.empty() ? nullptr : U8(aad), aad.size(),
                                           reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                           tag ? reinterpret_cast<uint8_t*>(tag->data()) : nullptr,
                                           tag ? tag->size() : 0);
    // Cuts the buffer to the bytes reported as written. A refused call reports 0 and so returns an
    // empty string, which is what the refusal tests look for.
    out.resize(n);
    return out;
  }
  // The tag is taken by value because the C call wants a non-const pointer; this way it gets a
  // private copy and the caller's tag can't change.
  std::string Decrypt(const std::string& in, const std::string& iv, const std::string& aad = {},
                      std::string tag = {}) {
    std::string out(in.size() + 16, '\0');
    const size_t n = qmo_symmetric_decrypt(handle, U8(in), in.size(), iv.empty() ? nullptr : U8(iv), iv.size(),
                                           aad.empty() ? nullptr : U8(aad), aad.size(),
                                           reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                           tag.empty() ? nullptr : reinterpret_cast<uint8_t*>(tag.data()),
                                           tag.size());
    out.resize(n);
    return out;
  }

  qmo_symmetric_t* handle;
};

// NIST SP 800-38A, appendix F: the four-block example for each mode.
const char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

struct NistCase {
  const char* name;
  int selector;
  const char* key;
  // Empty for ECB, which has no IV. The openssl test also reads this as the sign to leave out -iv.
  const char* iv;
  const char* cipher_text;
  // Passed to openssl enc as an option with a dash in front, so it must be a cipher name that tool
  // knows.
  const char* openssl_name;
};

// Selectors keep no fixed distance between the key sizes: ECB is 0 and 8, CBC 1 and 9, but CTR 5
// and 12. Write them out for a new row instead of computing them.
const NistCase kNistCases[] = {
    {"ECB128", 0, kKey128, "",
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4",
     "aes-128-ecb"},
    {"CBC128", 1, kKey128, "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7",
     "aes-128-cbc"},
    {"CTR128", 5, kKey128, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee",
     "aes-128-ctr"},
    {"ECB256", 8, kKey256, "",
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7",
     "aes-256-ecb"},
    {"CBC256", 9, kKey256, "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b",
     "aes-256-cbc"},
    {"CTR256", 12, kKey256, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6",
     "aes-256-ctr"},
};

class NistVectorTest : public testing::TestWithParam<NistCase> {};

TEST_P(NistVectorTest, EncryptsToPublishedCipherTextAndBack) {
  const NistCase& c = GetParam();
  Cipher cipher(c.selector, FromHex(c.key));
  ASSERT_NE(cipher.handle, nullptr);
  const std::string plain = FromHex(kNistPlain);
  const std::string expected = FromHex(c.cipher_text);
  const std::string encrypted = cipher.Encrypt(plain, FromHex(c.iv));
  // CBC here pads, so a whole padding block follows the published four blocks.
  ASSERT_GE(encrypted.size(), expected.size());
  // Only the published part is compared. For 64 bytes of plain text CBC returns 80, and the last
  // 16 are padding the appendix doesn't list.
  EXPECT_EQ(ToHex(encrypted.substr(0, expected.size())), ToHex(expected));
  // The whole output goes back in, padding block included, since CBC decryption has to find the
  // padding to remove it. The same handle serves both directions.
  EXPECT_EQ(cipher.Decrypt(encrypted, FromHex(c.iv)), plain);
}

TEST_P(NistVectorTest, MatchesOpensslCommandLineOnOddLengths) {
  const NistCase& c = GetParam();
  Cipher cipher(c.selector, FromHex(c.key));
  // The fixed seed makes the plain texts the same on every run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  // ECB without padding only takes whole blocks.
  const bool whole_blocks = c.selector == 0 || c.selector == 8;
  // One exact block, one byte past two blocks, and six blocks plus 4 bytes. ECB runs only the
  // first.
  for (size_t length : {16u, 33u, 100u}) {
    if (whole_blocks && length % 16 != 0) continue;
    std::string plain(length, '\0');
    for (auto& ch : plain) ch = static_cast<char>(random());
    std::vector<std::string> args = {"enc", "-e", "-" + std::string(c.openssl_name), "-K", ToHex(FromHex(c.key))};
    if (*c.iv) args.insert(args.end(), {"-iv", ToHex(FromHex(c.iv))});
    // openssl enc pads ECB by default, so 16 bytes would come back as 32 and never match. CBC
    // keeps the default because this layer pads it too: 33 bytes become 48 on both sides.
    if (whole_blocks) args.push_back("-nopad");
    auto reference = xq::test::RunOpenSsl(args, plain);
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(ToHex(cipher.Encrypt(plain, FromHex(c.iv))), ToHex(*reference)) << length;
  }
}

// The name becomes part of the test's name, where googletest accepts only letters, digits and
// underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Modes, NistVectorTest, testing::ValuesIn(kNistCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The GCM specification's test cases 2 and 4 (AES-128) and 14 (AES-256).
struct GcmCase {
  int selector;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher_text;
  // Compared as text with the output of ToHex, so it must be spelled exactly as ToHex prints it;
  // cipher_text goes through FromHex first and is freer.
  const char* tag;
};

// The second row has 60 bytes of plain text and 20 of additional data, so neither fills its last
// 16-byte block.
const GcmCase kGcmCases[] = {
    {3, "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {3, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {11, "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
};

TEST(SymmetricGcm, MatchesPublishedVectorsAndRejectsTampering) {
  for (const GcmCase& c : kGcmCases) {
    Cipher cipher(c.selector, FromHex(c.key));
    std::string tag(16, '\0');
    const std::string iv = FromHex(c.iv);
    const std::string aad = FromHex(c.aad);
    const std::string encrypted = cipher.Encrypt(FromHex(c.plain), iv, aad, &tag);
    EXPECT_EQ(ToHex(encrypted), ToHex(FromHex(c.cipher_text)));
    EXPECT_EQ(ToHex(tag), c.tag);
    // The untouched message must open first; otherwise the refusals below could have some other
    // cause than the change made.
    EXPECT_EQ(ToHex(cipher.Decrypt(encrypted, iv, aad, tag)), ToHex(FromHex(c.plain)));

    std::string bad_tag = tag;
    // Flips a single bit of the tag, the smallest possible change.
    bad_tag[0] ^= 1;
    EXPECT_TRUE(cipher.Decrypt(encrypted, iv, aad, bad_tag).empty());
    EXPECT_TRUE(cipher.Decrypt(encrypted, iv, aad + "x", tag).empty());
    // Without a tag there is nothing to authenticate against: refused, not returned unchecked.
    EXPECT_TRUE(cipher.Decrypt(encrypted, iv, aad).empty());
  }
}

TEST(SymmetricGcm, RefusesAnIvOfTheWrongLength) {
  Cipher cipher(3, std::string(16, 'k'));
  std::string tag(16, '\0');
  EXPECT_TRUE(cipher.Encrypt("payload", std::string(16, 'i'), {}, &tag).empty());
  // The same handle, used right after a refusal, must still encrypt once the IV has 12 bytes.
  EXPECT_FALSE(cipher.Encrypt("payload", std::string(12, 'i'), {}, &tag).empty());
}

// Input that already fills its block still gets padding, because decryption always expects some to
// remove: 16 bytes become 32, then 16 again.
TEST(SymmetricCbc, PaddingAddsAWholeBlockAndComesOffAgain) {
  Cipher cipher(9, std::string(32, 'k'));
  const std::string plain(16, 'p');
  const std::string encrypted = cipher.Encrypt(plain, std::string(16, 'i'));
  EXPECT_EQ(encrypted.size(), 32u);
  EXPECT_EQ(cipher.Decrypt(encrypted, std::string(16, 'i')), plain);
}

TEST(SymmetricCbc, RefusesAnOutputWithoutRoomForThePadding) {
  Cipher cipher(1, std::string(16, 'k'));
  const std::string plain(16, 'p');
  const std::string iv(16, 'i');
  // One byte short of the 32 that 16 padded bytes need. The C function is called directly because
  // Cipher::Encrypt would always offer enough room.
  uint8_t out[31];
  EXPECT_EQ(qmo_symmetric_encrypt(cipher.handle, U8(plain), plain.size(), U8(iv), iv.size(), nullptr, 0, out,
                                  sizeof(out), nullptr, 0),
            0u);
}

// Calls the library could not carry out as asked are refused whole, never half done: additional
// data for a cipher that cannot authenticate it, a tag length without a tag, and lengths past
// what the library's int counts hold (the buffers are small: nothing may be read past them).
TEST(SymmetricGuards, RefusesCallsTheCipherCannotCarryOut) {
  struct Case {
    const char* name;
    int selector;
    // The length claimed to the library, not the size of the real buffer. Cut to 32 bits, (1 <<
    // 32) + 16 becomes 16, a perfectly ordinary one-block call, so a check made after narrowing
    // would miss it.
    size_t input_length;
    bool aad;
    bool tag_length_without_tag;
  };
  const Case cases[] = {
      {"AdditionalDataForCbc", 1, 16, true, false},
      {"TagLengthWithoutATag", 3, 16, false, true},
      {"InputPastFourGiB", 1, (size_t{1} << 32) + 16, false, false},
      {"GcmInputPastFourGiB", 3, (size_t{1} << 32) + 16, false, false},
  };
  const std::string iv16(16, 'i');
  const std::string iv12(12, 'i');
  const std::string aad = "header";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cipher cipher(c.selector, std::string(16, 'k'));
    // Each cipher gets an IV of the length it accepts, so that a refusal can't be blamed on the
    // IV.
    const std::string& iv = c.selector == 3 ? iv12 : iv16;
    std::vector<uint8_t> input(64, 'p');
    std::vector<uint8_t> output(64, 0);
    // Keeps a lack of output room from being the reason for the refusal. For the two huge cases
    // this too is only a claim, as output holds 64 bytes.
    const size_t capacity = c.input_length + 16;  // as large as the input claims to be
    for (bool encrypt : {true, false}) {
      // Works only while both functions have the same signature; changing one alone stops this
      // from compiling.
      auto run = encrypt ? qmo_symmetric_encrypt : qmo_symmetric_decrypt;
      EXPECT_EQ(run(cipher.handle, input.data(), c.input_length, U8(iv), iv.size(), c.aad ? U8(aad) : nullptr,
                    c.aad ? aad.size() : 0, output.data(), capacity, nullptr, c.tag_length_without_tag ? 16 : 0),
                0u);
    }
  }
}

// IEEE 1619 XTS-AES-128 vectors 1 and 2; the data unit number is the little-endian tweak.
TEST(SymmetricXts, MatchesIeee1619Vectors) {
  {
    // XTS takes two AES keys joined in one string, so the 128-bit variant needs 32 bytes.
    Cipher cipher(7, std::string(32, '\0'));
    EXPECT_EQ(ToHex(cipher.Encrypt(std::string(32, '\0'), std::string(16, '\0'))),
              "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e");
  }
  {
    Cipher cipher(7, std::string(16, '\x11') + std::string(16, '\x22'));
    // Data unit number 0x3333333333 with its low byte first: five bytes of 0x33, then zeros up to
    // the 16 bytes of a tweak.
    const std::string tweak = FromHex("3333333333") + std::string(11, '\0');
    EXPECT_EQ(ToHex(cipher.Encrypt(std::string(32, '\x44'), tweak)),
              "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0");
  }
}

// Reference result straight from EVP. Key and tweak go in as bare pointers, so the key must have
// the length evp expects (32 or 64 bytes) and the tweak 16. The plain text must go in with one
// update, since XTS treats each update as a complete data unit; that update yields all the output,
// so no final call is made.
std::string OpensslXts(const EVP_CIPHER* evp, const std::string& key, const std::string& tweak,
                       const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, evp, nullptr, U8(key), U8(tweak));
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n, U8(plain), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(SymmetricXts, StealsCiphertextLikeTheLibraryAndRoundTrips) {
  std::mt19937 random(11);
  // Draws from the one shared generator, so adding or reordering calls changes all the data that
  // follows.
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  for (int selector : {7, 15}) {
    const std::string key = bytes(selector == 7 ? 32 : 64);
    const EVP_CIPHER* evp = selector == 7 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    Cipher cipher(selector, key);
    // 16 and 32 are whole blocks and steal nothing. 17 and 31 leave the shortest and longest tail
    // after one block, 47 leaves 15 bytes after two, and 100 leaves 4 after six.
    for (size_t length : {16u, 17u, 31u, 32u, 47u, 100u}) {
      const std::string plain = bytes(length);
      const std::string tweak = bytes(16);
      const std::string encrypted = cipher.Encrypt(plain, tweak);
      EXPECT_EQ(ToHex(encrypted), ToHex(OpensslXts(evp, key, tweak, plain))) << selector << "/" << length;
      EXPECT_EQ(cipher.Decrypt(encrypted, tweak), plain) << selector << "/" << length;
    }
    // Stealing needs at least one full block to borrow from, so 15 bytes can't be encrypted.
    EXPECT_TRUE(cipher.Encrypt(bytes(15), bytes(16)).empty());
    EXPECT_TRUE(cipher.Encrypt(bytes(32), bytes(12)).empty());
  }
}

TEST(SymmetricKey, ImportsOnlyWholeWordLengthsUpTo64Bytes) {
  qmo_symmetric_key_t* key = qmo_symmetric_key_create_empty();
  const std::string bytes(72, 'k');
  // 72 is a multiple of 8 and fails only for exceeding 64. All lengths go into the same key
  // object, so each accepted import replaces the one before.
  for (auto [length, ok] : std::vector<std::pair<size_t, int>>{{0, 0}, {7, 0}, {8, 1}, {64, 1}, {72, 0}}) {
    EXPECT_EQ(qmo_symmetric_key_import(key, U8(bytes), length), ok) << length;
  }
  // Still 64 after the refused 72: a failed import leaves the earlier key in place.
  EXPECT_EQ(qmo_symmetric_key_get_length(key), 64u);
  uint8_t out[64];
  EXPECT_EQ(qmo_symmetric_key_export(key, out, sizeof(out)), 64u);
  // A key cut at the capacity is refused, not handed out in part.
  EXPECT_EQ(qmo_symmetric_key_export(key, out, 32), 0u);
  qmo_symmetric_key_destroy(key);
}

TEST(SymmetricKey, SelectorsWithoutACipherStillHaveLengths) {
  // Selector 16 has no key length at all, which is why creating a key for it returns null further
  // down.
  const std::vector<std::pair<int, size_t>> cases = {{4, 16}, {6, 16}, {13, 32}, {14, 32}, {16, 0}, {17, 8}, {18, 8}};
  for (auto [selector, key_length] : cases) {
    EXPECT_EQ(qmo_symmetric_create(selector, nullptr), nullptr) << selector;
    EXPECT_EQ(qmo_calculate_key_length(selector), key_length) << selector;
  }
  EXPECT_EQ(qmo_calculate_iv_length(3), 12u);
  EXPECT_EQ(qmo_calculate_iv_length(18), 8u);
  // Selector 15 is XTS with 256-bit keys, so the created key holds two of 32 bytes.
  qmo_symmetric_key_t* key = qmo_symmetric_key_create(15);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qmo_symmetric_key_get_length(key), 64u);
  EXPECT_EQ(qmo_symmetric_key_create(16), nullptr);
  // A key of the wrong length is refused by the cipher.
  EXPECT_EQ(qmo_symmetric_create(3, key), nullptr);
  qmo_symmetric_key_destroy(key);
}

TEST(SymmetricKey, NullHandlesAnswerZero) {
  EXPECT_EQ(qmo_symmetric_encrypt(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(qmo_symmetric_set_key(nullptr, nullptr), 0);
  EXPECT_EQ(qmo_symmetric_key_get(nullptr), nullptr);
  EXPECT_EQ(qmo_symmetric_key_is_valid(nullptr), 0);
  // The two destroy calls return nothing to compare; getting past them without a crash is the
  // check.
  qmo_symmetric_key_destroy(nullptr);
  qmo_symmetric_destroy(nullptr);
  EXPECT_EQ(qmo_crypto_enabled(), 1);
}

}  // namespace
