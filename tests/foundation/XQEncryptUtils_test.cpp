/*
 * Checks the encryption helpers against published vectors and against the openssl command line, so
 * that an error made alike in both directions cannot hide behind a round trip. Fixed vectors cover
 * AES-CBC, Base64 and SHA-256; seeded random data is written to a temporary folder, run through
 * openssl and compared byte for byte. The AES fixture holds one stateful object whose key carries
 * over from call to call, so the order of calls within those tests matters. The RSA tests encrypt
 * with the library and decrypt with openssl, using keys made once for the whole suite.
 */
#include "foundation/XQEncryptUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "foundation/XQEncryptUtil.h"
#include "foundation/XQEncryptUtilsImpl.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace tenvik {
namespace test {

// Stays outside the unnamed namespace so that other files can name this same type, for instance in
// a friend declaration. It exposes the object's IV, without which openssl could not reproduce the
// ciphertext.
class XQEncryptUtilsImplPeer {
 public:
  static const std::string& iv(const XQEncryptUtilsImpl& impl) { return impl.mIv; }
};

namespace {

using xqtest::runCommand;
using xqtest::shellQuote;

std::string fromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "2b7e" gives 0x2b and 0x7e. A leftover digit at the end is
  // dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would index before the table: 0xfb must
  // give 15 and 11, which is "fb".
  for (const unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The pointer borrows the string's storage, so the string must outlive the call that receives it.
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void writeFile(const std::string& path, std::string_view bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // openssl opens the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string randomBytes(size_t n, unsigned seed) {
  // This generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in
  // every run and a failure can be repeated.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// ---- AES-CBC ---------------------------------------------------------------------------------

// NIST SP 800-38A, F.2.1 and F.2.5 (CBC-AES128.Encrypt, CBC-AES256.Encrypt): four blocks; our
// output carries one more block of PKCS#7 padding after them.
struct CbcVector {
  const char* name;
  // Cipher selector handed to XQEncryptUtil: 0 takes a 16-byte key, 1 a 32-byte key.
  int type;
  const char* key;
  const char* ciphertext;
};
constexpr char kNistIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr CbcVector kCbcVectors[] = {
    {"AES128", 0, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES256", 1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

class CbcVectorTest : public ::testing::TestWithParam<CbcVector> {};

TEST_P(CbcVectorTest, MatchesNistVectorAndDecryptsBack) {
  const CbcVector& v = GetParam();
  const auto sealed =
      XQEncryptUtil::encryptWithData(fromHex(kNistPlain), fromHex(v.key), fromHex(kNistIv), v.type);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 80u);
  // In CBC a block depends on the blocks before it, never on later ones, so the padding block
  // cannot disturb the first 64 bytes.
  EXPECT_EQ(toHex(sealed->substr(0, 64)), v.ciphertext);
  const auto opened = XQEncryptUtil::decryptWithData(*sealed, fromHex(v.key), fromHex(kNistIv), v.type);
  ASSERT_TRUE(opened);
  EXPECT_EQ(toHex(*opened), kNistPlain);
}

INSTANTIATE_TEST_SUITE_P(Nist, CbcVectorTest, ::testing::ValuesIn(kCbcVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XQEncryptUtilTest, RefusesKeyShorterThanCipherNeedsAndIvOfWrongSize) {
  const std::string iv(16, 'i');
  EXPECT_FALSE(XQEncryptUtil::encryptWithData("data", std::string(15, 'k'), iv, 0));
  EXPECT_FALSE(XQEncryptUtil::encryptWithData("data", std::string(31, 'k'), iv, 1));
  EXPECT_FALSE(XQEncryptUtil::encryptWithData("data", std::string(16, 'k'), std::string(15, 'i'), 0));
  // Only the first 16 bytes of a longer key count for AES-128.
  EXPECT_EQ(XQEncryptUtil::encryptWithData("data", std::string(16, 'k') + "extra", iv, 0),
            XQEncryptUtil::encryptWithData("data", std::string(16, 'k'), iv, 0));
}

// GoogleTest builds a new fixture for each test, so every test starts with an object that has not
// been given a key.
class XQEncryptUtilsImplTest : public ::testing::Test {
 protected:
  std::string encrypt(const std::string& plain) {
    std::unique_ptr<unsigned char[]> out;
    size_t length = 0;
    // The marker cannot be mistaken for ciphertext: it is 8 characters long, while CBC output is a
    // multiple of 16.
    if (!impl.symmetricEncrypt(u8(plain), plain.size(), out, length)) return "<failed>";
    return std::string(reinterpret_cast<const char*>(out.get()), length);
  }
  std::optional<std::string> decrypt(const std::string& sealed) {
    std::unique_ptr<unsigned char[]> out;
    size_t length = 0;
    // A refusal is kept apart from an empty result, since the ciphertext of "" decrypts
    // successfully to "".
    if (!impl.symmetricDecrypt(u8(sealed), sealed.size(), out, length)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.get()), length);
  }

  XQEncryptUtilsImpl impl;
  const std::string key16 = fromHex("000102030405060708090a0b0c0d0e0f");
  const std::string key32 = randomBytes(32, 7);
};

TEST_F(XQEncryptUtilsImplTest, MatchesOpensslCommandLineForBothKeySizes) {
  xqtest::TempDir dir;
  const std::string plain = randomBytes(100, 1);
  writeFile(dir.file("plain.bin"), plain);
  // Read once, before any key is set: the comparisons below hold only while both init calls leave
  // the object's IV unchanged.
  const std::string ivHex = toHex(test::XQEncryptUtilsImplPeer::iv(impl));
  struct Case {
    const char* cipher;
    const std::string& key;
    bool aes256;
  } cases[] = {{"-aes-128-cbc", key16, false}, {"-aes-256-cbc", key32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    if (c.aes256) {
      impl.initAES256cbc(u8(c.key), c.key.size());
    } else {
      impl.initAES128cbc(u8(c.key), c.key.size());
    }
    // openssl enc adds PKCS#7 padding by default, as the library does, so the 100 bytes become 112
    // on both sides.
    const auto cli = runCommand(std::string("openssl enc ") + c.cipher + " -K " + toHex(c.key) +
                                " -iv " + ivHex + " -in " + shellQuote(dir.file("plain.bin")));
    ASSERT_EQ(cli.exitCode, 0);
    EXPECT_EQ(toHex(encrypt(plain)), toHex(cli.output));
    EXPECT_EQ(decrypt(cli.output), plain);
  }
}

TEST_F(XQEncryptUtilsImplTest, PadsToWholeBlocks) {
  impl.initAES128cbc(u8(key16), 16);
  // Padding is always added, 1 to 16 bytes of it: 16 bytes grow by a whole block to 32, 15 gain
  // one byte, and empty input becomes one block of padding.
  EXPECT_EQ(encrypt(std::string(16, 'a')).size(), 32u);
  EXPECT_EQ(encrypt(std::string(15, 'a')).size(), 16u);
  EXPECT_EQ(encrypt("").size(), 16u);
  EXPECT_EQ(decrypt(encrypt(std::string(15, 'a'))), std::string(15, 'a'));
  EXPECT_EQ(decrypt(encrypt("")), "");
}

TEST_F(XQEncryptUtilsImplTest, GcmInitEncryptsAsCbcAndUninitDropsKey) {
  impl.initAES128cbc(u8(key16), 16);
  const std::string viaCbc = encrypt("same text");
  // Both texts come from the same object and so the same IV; equal output means that the key set
  // here is used in CBC mode, without a GCM tag.
  impl.initAES128gcm(u8(key16), 16);
  EXPECT_EQ(encrypt("same text"), viaCbc);
  impl.unInitAES128gcm();
  EXPECT_EQ(encrypt("same text"), "<failed>");
}

TEST_F(XQEncryptUtilsImplTest, FailsWithoutKeyOrWithShortKeyOrWrongKey) {
  EXPECT_EQ(encrypt("x"), "<failed>");
  impl.initAES256cbc(u8(key16), 16);  // 16 bytes where 32 are needed
  // Still no key at this point: the refused init did not leave the short one in place.
  EXPECT_EQ(encrypt("x"), "<failed>");
  impl.initAES128cbc(u8(key16), 16);
  const std::string sealed = encrypt("some secret text");
  impl.initAES128cbc(u8(key32), 16);
  // A wrong key may still end in valid padding by chance, roughly once in 256 tries, so this
  // checks that the text differs and not that decryption fails.
  EXPECT_NE(decrypt(sealed), "some secret text");
  EXPECT_FALSE(decrypt(sealed.substr(0, 15)));  // not a whole block
}

TEST_F(XQEncryptUtilsImplTest, AesTextRoundTripsAtEveryWrapWidth) {
  for (const int width : {0, 1, 64}) {
    for (const size_t length : {1, 32, 33, 100}) {
      const std::string text(length, 'p');
      const std::string sealed = impl.aesEncrypt(text, u8(key16), 16, width);
      ASSERT_FALSE(sealed.empty());
      // A break needs 64 characters, which is 48 bytes of ciphertext. 32 bytes of text are padded
      // to 48 and reach that; 1 byte is padded to 16, gives 24 characters and stays on one line.
      EXPECT_EQ(sealed.find('\n') != std::string::npos, width == 64 && length >= 32)
          << width << " " << length;
      EXPECT_EQ(impl.aesDecrypt(sealed, u8(key16), 16, width), text) << width << " " << length;
    }
  }
}

TEST_F(XQEncryptUtilsImplTest, EmptyTextLeavesKeyAloneAndKeyedCallsKeepTheirKey) {
  EXPECT_EQ(impl.aesEncrypt("", u8(key16), 16, 0), "");
  EXPECT_EQ(impl.aesDecrypt("", u8(key16), 16, 0), "");
  // Empty here shows that the two calls above, though given a key, stored none because their text
  // was empty.
  EXPECT_EQ(impl.aesEncrypt("no key yet", 0), "");
  // A keyed call keeps its key for later calls, also when the text does not decode.
  EXPECT_EQ(impl.aesDecrypt("not base64!", u8(key16), 16, 0), "");
  // This overload takes no key and relies on the one stored by the failed decryption above.
  const std::string sealed = impl.aesEncrypt("kept", 0);
  EXPECT_EQ(impl.aesDecrypt(sealed, u8(key16), 16, 0), "kept");
}

// ---- Base64 ----------------------------------------------------------------------------------

// RFC 4648, section 10.
struct B64Vector {
  const char* plain;
  const char* encoded;
};
// Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding: none, one or two
// '=' signs.
constexpr B64Vector kRfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                  {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                  {"foobar", "Zm9vYmFy"}};

TEST(XQEncryptUtilsBase64Test, EncodesAndDecodesRfc4648Vectors) {
  for (const B64Vector& v : kRfc4648) {
    const std::string plain = v.plain;
    EXPECT_EQ(XQEncryptUtils::b64Encode(u8(plain), plain.size(), 0), v.encoded);
    std::unique_ptr<unsigned char[]> out;
    // Starts at a wrong value so that decoding "" has to set it to 0.
    size_t length = 99;
    EXPECT_TRUE(XQEncryptUtils::b64Decode(v.encoded, out, length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.get()), length), plain);
  }
}

TEST(XQEncryptUtilsBase64Test, MatchesOpensslCommandLine) {
  xqtest::TempDir dir;
  const std::string data = randomBytes(1000, 3);
  writeFile(dir.file("data.bin"), data);
  // With -A openssl writes a single line without a line end, matching width 0.
  const auto cli = runCommand("openssl base64 -A -in " + shellQuote(dir.file("data.bin")));
  ASSERT_EQ(cli.exitCode, 0);
  EXPECT_EQ(XQEncryptUtils::b64Encode(u8(data), data.size(), 0), cli.output);
}

TEST(XQEncryptUtilsBase64Test, WrapsAfterFullGroupsOnly) {
  const std::string b48(48, '\xfb');
  const std::string b49(49, '\xfb');
  const std::string line64 = XQEncryptUtils::b64Encode(u8(b48), 48, 0);
  ASSERT_EQ(line64.size(), 64u);
  EXPECT_EQ(XQEncryptUtils::b64Encode(u8(b48), 48, 64), line64 + "\r\n");
  EXPECT_EQ(XQEncryptUtils::b64Encode(u8(b48), 48, 66), line64 + "\r\n");  // 66 rounds down to 64
  const std::string wrapped49 = XQEncryptUtils::b64Encode(u8(b49), 49, 64);
  EXPECT_EQ(wrapped49.substr(0, 66), line64 + "\r\n");
  // 48 bytes fill 64 characters, the break adds 2, and the last byte makes a padded group of 4: 70
  // in all. No break follows that group.
  EXPECT_EQ(wrapped49.size(), 70u);
  EXPECT_EQ(wrapped49.substr(68), "==");
  const std::string b47(47, '\xfb');  // the padded last group never ends a line
  EXPECT_EQ(XQEncryptUtils::b64Encode(u8(b47), 47, 64).find('\n'), std::string::npos);
  // 64 characters at width 8 make 8 lines, each ended by two characters, the last line included.
  EXPECT_EQ(XQEncryptUtils::b64Encode(u8(b48), 48, 8).size(), 64u + 8 * 2);
  // A width below 4 cannot hold one group, so it means no wrapping at all.
  for (const int narrow : {-1, 0, 1, 3}) {
    EXPECT_EQ(XQEncryptUtils::b64Encode(u8(b49), 49, narrow).find('\n'), std::string::npos);
  }
  EXPECT_EQ(XQEncryptUtils::b64Encode(nullptr, 0, 64), "");
}

TEST(XQEncryptUtilsBase64Test, RejectsTextOutsideAlphabetOrPadding) {
  for (const char* bad : {"Zm9v\r\nYmFy", "Zm9v YmFy", "Zm9", "Zg=a", "Z===", "Zm=v", "Zm9*"}) {
    // Both outputs start out filled, so the checks below prove that a refusal clears them and does
    // not just leave them alone.
    std::unique_ptr<unsigned char[]> out = std::make_unique<unsigned char[]>(1);
    size_t length = 7;
    EXPECT_FALSE(XQEncryptUtils::b64Decode(bad, out, length)) << bad;
    EXPECT_EQ(out, nullptr) << bad;
    EXPECT_EQ(length, 0u) << bad;
  }
}

// ---- SHA-256 ---------------------------------------------------------------------------------

TEST(XQEncryptUtilsHashTest, MatchesFips180VectorsAndOpensslCommandLine) {
  // FIPS 180-2, appendix B.1 ("abc"), and the digest of no data.
  EXPECT_EQ(XQEncryptUtils::calculateDataHash("abc"),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  std::string empty;
  // A null pointer is accepted together with length 0 and gives the digest of no data.
  EXPECT_TRUE(XQEncryptUtils::calculateDataHash(nullptr, 0, XQHashTypeSHA256, empty));
  EXPECT_EQ(empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

  xqtest::TempDir dir;
  const std::string data = randomBytes(4097, 5);
  writeFile(dir.file("data.bin"), data);
  const auto cli = runCommand("openssl dgst -sha256 -r " + shellQuote(dir.file("data.bin")));
  ASSERT_EQ(cli.exitCode, 0);
  // With -r the line starts with the digest, followed by the file name; 64 hex digits are the 32
  // bytes. openssl prints them in lower case, the library in upper case.
  std::string upper = cli.output.substr(0, 64);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(XQEncryptUtils::calculateDataHash(data), upper);
}

// ---- Random keys -----------------------------------------------------------------------------

TEST(XQEncryptUtilsRandomTest, GivesRequestedLengthOfDistinctBytes) {
  std::unique_ptr<unsigned char[]> a, b;
  ASSERT_TRUE(XQEncryptUtils::generateSymmetricKey(a, 32));
  ASSERT_TRUE(XQEncryptUtils::generateSymmetricKey256(b, 32));
  // Compares the two buffers with each other: 32 random bytes would match by chance once in 2^256
  // tries.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a.get()), 32), std::string(reinterpret_cast<char*>(b.get()), 32));
}

// ---- RSA -------------------------------------------------------------------------------------

class XQEncryptUtilsRsaTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, because making a 2048-bit key is slow. The tests
  // share these keys and only read them; the private key stays in the temporary folder, where
  // openWithCli finds it.
  static void SetUpTestSuite() {
    dir = new xqtest::TempDir;
    const std::string priv = shellQuote(dir->file("priv.pem"));
    ASSERT_EQ(runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + priv +
                         " 2>/dev/null").exitCode, 0);
    spkiPem = runCommand("openssl pkey -in " + priv + " -pubout").output;
    pkcs1Pem = runCommand("openssl rsa -in " + priv + " -RSAPublicKey_out 2>/dev/null").output;
    ecPem = runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"
                       " | openssl pkey -pubout").output;
  }
  static void TearDownTestSuite() { delete dir; }

  // The Base64 body of a PEM text: the lines between its marker lines.
  static std::string pemBody(const std::string& pem) {
    std::string body;
    size_t pos = 0;
    while (pos < pem.size()) {
      const size_t end = pem.find('\n', pos);
      // On a last line without a line end, end is npos and the count is huge; substr cuts it at
      // the end of the text.
      const std::string line = pem.substr(pos, end - pos);
      if (line.rfind("-----", 0) != 0) body += line + "\n";
      pos = end == std::string::npos ? pem.size() : end + 1;
    }
    return body;
  }

  static std::optional<std::string> seal(const std::string& data, const std::string& pem) {
    std::unique_ptr<unsigned char[]> out;
    size_t length = 0;
    if (!XQEncryptUtils::encryptByRSAPublicKey(u8(data), data.size(), u8(pem), pem.size(), out, length)) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out.get()), length);
  }

  // Decrypts one 256-byte block with the openssl command line and the private key.
  static std::string openWithCli(const std::string& block) {
    // Each call overwrites the same file. Two calls in one expression are still fine, since one
    // function call finishes before the other begins.
    writeFile(dir->file("block.bin"), block);
    const auto cli = runCommand("openssl pkeyutl -decrypt -inkey " + shellQuote(dir->file("priv.pem")) +
                                " -in " + shellQuote(dir->file("block.bin")));
    EXPECT_EQ(cli.exitCode, 0);
    return cli.output;
  }

  static inline xqtest::TempDir* dir = nullptr;
  static inline std::string spkiPem, pkcs1Pem, ecPem;
};

TEST_F(XQEncryptUtilsRsaTest, SessionKeyInOneBlockReadsBackWithOpensslForEveryKeyForm) {
  ASSERT_NE(spkiPem.find("BEGIN PUBLIC KEY"), std::string::npos);
  const std::string sessionKey = randomBytes(32, 11);
  // The key is accepted as full PEM and as its bare Base64 body, line breaks included.
  for (const std::string& pem : {spkiPem, pemBody(spkiPem)}) {
    const auto sealed = seal(sessionKey, pem);
    ASSERT_TRUE(sealed) << pem;
    ASSERT_EQ(sealed->size(), 256u);
    EXPECT_EQ(openWithCli(*sealed), sessionKey);
  }
}

TEST_F(XQEncryptUtilsRsaTest, LongDataGoesInChunksOfBlockSizeLessEleven) {
  // PKCS#1 v1.5 padding takes at least 11 bytes of a 256-byte block, leaving 245 for data. 300
  // bytes therefore need two blocks, 245 and 55, and give 512 bytes.
  const std::string data = randomBytes(245 + 55, 13);
  const auto sealed = seal(data, spkiPem);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 512u);
  EXPECT_EQ(openWithCli(sealed->substr(0, 256)) + openWithCli(sealed->substr(256)), data);
  // No data means no blocks: the call succeeds with an empty result, unlike the refusals in the
  // next test.
  EXPECT_EQ(seal("", spkiPem), "");
}

// Only the SubjectPublicKeyInfo form is read: an RSA key in the bare PKCS#1 form fails, with or
// without its own PEM label.
TEST_F(XQEncryptUtilsRsaTest, RefusesKeysThatAreNotRsaPublicKeys) {
  // Makes sure that openssl really produced this form; an empty string would be refused too and
  // would prove nothing.
  ASSERT_NE(pkcs1Pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  EXPECT_FALSE(seal("k", pkcs1Pem));
  EXPECT_FALSE(seal("k", pemBody(pkcs1Pem)));
  EXPECT_FALSE(seal("k", ecPem));
  EXPECT_FALSE(seal("k", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(seal("k", ""));
  EXPECT_FALSE(seal("k", spkiPem.substr(0, spkiPem.size() / 2)));
}

}  // namespace
}  // namespace test
}  // namespace tenvik
